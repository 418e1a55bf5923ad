/*
 * Puts the global state of the run back by calling the resets of its subsystems one after the
 * other, from console output to the ledger. State that gets a reset of its own must be added to
 * this list, or its values carry over into the next test.
 */
#include "support/run_state.h"

#include "console/catalogue.h"
#include "console/output.h"
#include "dialogue/authentication.h"
#include "dialogue/confirmation.h"
#include "dialogue/device_identification.h"
#include "flash/block_scrambler.h"
#include "flash/progress.h"
#include "link/device_search.h"
#include "link/serial_port.h"
#include "link/transport.h"
#include "records/ledger.h"
#include "records/run_events.h"
#include "records/run_record.h"

void resetRunState() {
    resetOutputState();
    resetCatalogueState();
    resetSerialPortState();
    resetSearchState();
    resetTransportState();
    resetIdentificationState();
    resetConfirmationState();
    resetAuthenticationState();
    resetScramblerState();
    resetProgressState();
    resetRunRecord();
    resetEventStream();
    resetLedger();
}
