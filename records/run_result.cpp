#include "records/run_result.h"

#include "dialogue/confirmation.h"
#include "link/protocol_codes.h"
#include "records/run_record.h"

namespace {

bool anyStepFailed() {
    for (StepStatus status : runRecord.status)
        if (status == StepStatus::Failed) return true;
    return false;
}

}  // namespace

const char* runResult() {
    if (runRecord.status[size_t(RunStep::Search)] != StepStatus::Ok) return "not found";
    // A failed authentication, and a device that stopped answering before the
    // answer (which ends the run as "nothing due" without --batch), fail too.
    if (runRecord.halted || anyStepFailed()) return "failed";
    if (!updatePlan.updateSoftware && !updatePlan.updateBootloader) return "not due";
    return updatePlan.userChoice == ACK ? "passed" : "declined";
}
