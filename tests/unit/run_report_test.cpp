// The report's strings: JSON that stays ASCII whatever bytes a line holds.
#include <gtest/gtest.h>

#include <string>

#include "records/run_report.h"

namespace {

TEST(RunReportText, StringsStayAsciiAndEscaped) {
    struct Case {
        std::string text, json;
    } cases[] = {
        {"ErrorCode_18,1F,a", "\"ErrorCode_18,1F,a\""},
        {"say \"no\" \\ go", "\"say \\\"no\\\" \\\\ go\""},
        {"tab\there\n", "\"tab\\u0009here\\u000A\""},
        // A Big5 byte pair outside the record's ASCII: escaped, never raw.
        {"\xA4\xA4", "\"\\u00A4\\u00A4\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(jsonString(c.text), c.json);
    }
}

}  // namespace
