// The message catalogue in both languages, and the language choice.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "console/catalogue.h"
#include "support/run_state.h"

namespace {

// Language and catalogue are globals, so they are reset after each test and a language chosen in
// one doesn't reach the next.
class CatalogueTest : public ::testing::Test {
protected:
    void TearDown() override { resetRunState(); }
    // selectCatalogue takes no argument and goes by `language`, so the language has to be set
    // first.
    void select(Language l) {
        language = l;
        selectCatalogue();
    }
};

// Spelling, blanks and tabs are pinned exactly as they stand; a change to a text in the catalogue
// has to be made here too.
TEST_F(CatalogueTest, EnglishTextsByteForByte) {
    select(Language::English);
    EXPECT_STREQ(catalogue.searchText, "Search ZR48");
    EXPECT_STREQ(catalogue.titleText, "ZR48 update software ");
    EXPECT_STREQ(catalogue.startUpdateText, "Start Update");
    EXPECT_STREQ(catalogue.notFoundText, "No search to ZR48!! Follow the steps below to reconnect");
    EXPECT_STREQ(catalogue.reconnectStep1Text, "1.Make sure the USB cable is connected");
    EXPECT_STREQ(catalogue.reconnectStep2Text, "2.Reboot the ZR48");
    EXPECT_STREQ(catalogue.reconnectStep3Text, "3.wait to 30seconds");
    EXPECT_STREQ(catalogue.reconnectStep4Text, "4.Reboot the ZR48's Updata Softwave to reSearch ZR48");
    EXPECT_STREQ(catalogue.currentVersionTitle, "Current ZR48 version");
    EXPECT_STREQ(catalogue.serialLabel, "ZR48 S/N\t\t");
    EXPECT_STREQ(catalogue.bootloaderLabel, "BootLoader Ver\t\t");
    EXPECT_STREQ(catalogue.softwareLabel, "Softwave Ver\t\t");
    EXPECT_STREQ(catalogue.newVersionsTitle, "The New software List");
    EXPECT_STREQ(catalogue.newBootloaderLabel, "The new BootLoader Ver\t");
    EXPECT_STREQ(catalogue.newSoftwareLabel, "The new software        ");
    // 16 characters and 8 blanks make 24 columns. The bootloader label above has 22 and a tab,
    // which also ends at column 24 with tab stops of 8, so the two values line up.
    EXPECT_EQ(std::strlen(catalogue.newSoftwareLabel), 24u);
    EXPECT_STREQ(catalogue.promptText, "Please press 'Y' to update or press 'N' to cancel update");
    EXPECT_STREQ(catalogue.upToDateText, "ZR48 have the latest software!!");
    EXPECT_STREQ(catalogue.pressAnyKeyText, "Press any key to close Upgrade Software");
    EXPECT_STREQ(catalogue.updateErrorText, " Updata Error !! Please reboot ZR48 and Upgrade software");
}

// Big5 encodings checked against the code table: 搜 B76A, 尋 B44D, 升 A4C9,
// 級 AFC5, 軟 B36E, 體 C5E9, 序 A7C7, 號 B8B9, 版 AAA9, 本 A5BB.
TEST_F(CatalogueTest, ChineseTextsAreBig5) {
    select(Language::Chinese);
    EXPECT_STREQ(catalogue.searchText, "\xB7\x6A\xB4\x4D" "ZR48");
    EXPECT_STREQ(catalogue.titleText, "ZR48 \xA4\xC9\xAF\xC5\xB3\x6E\xC5\xE9");
    EXPECT_STREQ(catalogue.serialLabel, "ZR48 \xA7\xC7\xB8\xB9\t\t");
    EXPECT_STREQ(catalogue.bootloaderLabel, "BootLoader\xAA\xA9\xA5\xBB\t\t");
    // The literal is split before "30" because a hex escape takes in every hex digit that follows;
    // unsplit, the 3 and the 0 would become part of \xDD.
    EXPECT_STREQ(catalogue.reconnectStep3Text, "3.\xB5\xA5\xAB\xDD" "30\xAC\xED");
}

TEST_F(CatalogueTest, EverySlotIsFilledAndDiffersBetweenLanguages) {
    select(Language::English);
    // A copy, because the next select overwrites the global catalogue.
    MessageCatalogue english = catalogue;
    select(Language::Chinese);
    // Walks the structure as an array of text pointers. This needs searchText to be the first
    // member, the others to be pointers of the same type right after it, and CATALOGUE_SLOT_COUNT
    // to match their number.
    const char* const* en = &english.searchText;
    const char* const* zh = &catalogue.searchText;
    for (int i = 0; i < CATALOGUE_SLOT_COUNT; ++i) {
        ASSERT_NE(en[i], nullptr) << i;
        ASSERT_NE(zh[i], nullptr) << i;
        EXPECT_STRNE(en[i], zh[i]) << i;
        // ASCII punctuation inside the Chinese texts stays single-byte: no
        // full-width forms (Big5 A1xx) anywhere.
        for (const char* p = zh[i]; *p; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c >= 0x80) {
                EXPECT_NE(c, 0xA1) << "full-width punctuation in slot " << i;
                // Skips the second byte of the Big5 pair, which is no lead byte: in B7 6A it is
                // the ASCII code of 'j', and in another pair it could be A1 and be taken for
                // punctuation.
                ++p;
            }
        }
    }
    EXPECT_EQ(zh[18][0], ' ');   // updateErrorText begins with a blank
}

// A code other than 1 or 2 falls back to English, at both ends of the byte's range.
TEST(LanguageChoiceTest, OnlyCodeTwoSelectsChinese) {
    struct Case {
        uint8_t code;
        Language expected;
    } cases[] = {{1, Language::English}, {2, Language::Chinese}, {0, Language::English},
                 {3, Language::English}, {0xFF, Language::English}};
    for (const Case& c : cases) EXPECT_EQ(languageFromCode(c.code), c.expected) << int(c.code);
}

}  // namespace
