/*
 * Supplies the console texts that exist in two languages and points the shared catalogue at one
 * set. languageFromCode turns the package's code into a Language, which has to be in language
 * before selectCatalogue fills the slots from a table of member pointers. A later change of
 * language shows only once selectCatalogue has run again. The slots point at string literals, so
 * nothing is allocated or freed.
 */
#include "console/catalogue.h"

#include <cstddef>

// Chinese texts are Big5 bytes (the UTF-8 comment above each row shows the
// text); English texts are ASCII. Blanks and tabs at the ends belong to the texts.

Language language = Language::English;
// Every slot is null until selectCatalogue has run, so no text may be printed from here before
// that.
MessageCatalogue catalogue = {};

namespace {

constexpr uint8_t LANGUAGE_CODE_CHINESE = 2;

// Pairs one slot, as a pointer to member, with its two texts. Since a row names its slot, the rows
// need not follow the order of the struct.
struct SlotTexts {
    const char* MessageCatalogue::*slot;
    const char* chinese;
    const char* english;
};

// A hex escape takes in every hex digit that follows it, so a literal is split where the next
// character is one: \xA6 and C stand in adjacent literals, because \xA6C would be read as a single
// escape too large for a char.
const SlotTexts SLOT_TEXTS[CATALOGUE_SLOT_COUNT] = {
    // 搜尋ZR48
    {&MessageCatalogue::searchText, "\xB7j\xB4MZR48", "Search ZR48"},
    // ZR48 升級軟體
    {&MessageCatalogue::titleText, "ZR48 \xA4\xC9\xAF\xC5\xB3n\xC5\xE9", "ZR48 update software "},
    // 開始升級, 請勿拔除USB連接線
    {&MessageCatalogue::startUpdateText, "\xB6}\xA9l\xA4\xC9\xAF\xC5, \xBD\xD0\xA4\xC5\xA9\xDE\xB0\xA3USB\xB3s\xB1\xB5\xBDu", "Start Update"},
    // 搜尋ZR48失敗!請依下列步驟重新連線:
    {&MessageCatalogue::notFoundText, "\xB7j\xB4MZR48\xA5\xA2\xB1\xD1!\xBD\xD0\xA8\xCC\xA4U\xA6" "C\xA8" "B\xC6J\xAD\xAB\xB7s\xB3s\xBDu:", "No search to ZR48!! Follow the steps below to reconnect"},
    // 1.請確定USB線是否有連接
    {&MessageCatalogue::reconnectStep1Text, "1.\xBD\xD0\xBDT\xA9wUSB\xBDu\xACO\xA7_\xA6\xB3\xB3s\xB1\xB5", "1.Make sure the USB cable is connected"},
    // 2.請將ZR48重新開機
    {&MessageCatalogue::reconnectStep2Text, "2.\xBD\xD0\xB1NZR48\xAD\xAB\xB7s\xB6}\xBE\xF7", "2.Reboot the ZR48"},
    // 3.等待30秒
    {&MessageCatalogue::reconnectStep3Text, "3.\xB5\xA5\xAB\xDD" "30\xAC\xED", "3.wait to 30seconds"},
    // 4.關閉ZR48升級軟體,並重新執行ZR48升級軟體
    {&MessageCatalogue::reconnectStep4Text, "4.\xC3\xF6\xB3\xACZR48\xA4\xC9\xAF\xC5\xB3n\xC5\xE9,\xA8\xC3\xAD\xAB\xB7s\xB0\xF5\xA6\xE6ZR48\xA4\xC9\xAF\xC5\xB3n\xC5\xE9", "4.Reboot the ZR48's Updata Softwave to reSearch ZR48"},
    // ZR48 目前版本
    {&MessageCatalogue::currentVersionTitle, "ZR48 \xA5\xD8\xAB" "e\xAA\xA9\xA5\xBB", "Current ZR48 version"},
    // ZR48 序號\t\t
    {&MessageCatalogue::serialLabel, "ZR48 \xA7\xC7\xB8\xB9\t\t", "ZR48 S/N\t\t"},
    // BootLoader版本\t\t
    {&MessageCatalogue::bootloaderLabel, "BootLoader\xAA\xA9\xA5\xBB\t\t", "BootLoader Ver\t\t"},
    // 軟體版本\t\t
    {&MessageCatalogue::softwareLabel, "\xB3n\xC5\xE9\xAA\xA9\xA5\xBB\t\t", "Softwave Ver\t\t"},
    // 有新版本如下
    {&MessageCatalogue::newVersionsTitle, "\xA6\xB3\xB7s\xAA\xA9\xA5\xBB\xA6p\xA4U", "The New software List"},
    // 最新BootLoader版本\t
    {&MessageCatalogue::newBootloaderLabel, "\xB3\xCC\xB7sBootLoader\xAA\xA9\xA5\xBB\t", "The new BootLoader Ver\t"},
    // 最新軟體版本\t\t
    {&MessageCatalogue::newSoftwareLabel, "\xB3\xCC\xB7s\xB3n\xC5\xE9\xAA\xA9\xA5\xBB\t\t", "The new software        "},
    // 更新軟體請按 Y , 若不更新請按 N
    {&MessageCatalogue::promptText, "\xA7\xF3\xB7s\xB3n\xC5\xE9\xBD\xD0\xAB\xF6 Y , \xADY\xA4\xA3\xA7\xF3\xB7s\xBD\xD0\xAB\xF6 N", "Please press 'Y' to update or press 'N' to cancel update"},
    // 目前為最新軟體版本
    {&MessageCatalogue::upToDateText, "\xA5\xD8\xAB" "e\xAC\xB0\xB3\xCC\xB7s\xB3n\xC5\xE9\xAA\xA9\xA5\xBB", "ZR48 have the latest software!!"},
    // 在按任何鍵關閉升級軟體
    {&MessageCatalogue::pressAnyKeyText, "\xA6" "b\xAB\xF6\xA5\xF4\xA6\xF3\xC1\xE4\xC3\xF6\xB3\xAC\xA4\xC9\xAF\xC5\xB3n\xC5\xE9", "Press any key to close Upgrade Software"},
    //  升級失敗! 請重開ZR48與升級軟體, 重新執行升級流程
    {&MessageCatalogue::updateErrorText, " \xA4\xC9\xAF\xC5\xA5\xA2\xB1\xD1! \xBD\xD0\xAD\xAB\xB6}ZR48\xBBP\xA4\xC9\xAF\xC5\xB3n\xC5\xE9, \xAD\xAB\xB7s\xB0\xF5\xA6\xE6\xA4\xC9\xAF\xC5\xACy\xB5{", " Updata Error !! Please reboot ZR48 and Upgrade software"},
};

// Ties the count, and with it the length of the table, to the pointers in MessageCatalogue: a slot
// added there without raising the count stops the build.
static_assert(sizeof(MessageCatalogue) == CATALOGUE_SLOT_COUNT * sizeof(const char*),
              "every catalogue slot has a row of texts");

}  // namespace

// The code is not the enum's value: code 2 means Chinese, but Language::Chinese is 1, so a cast
// would give English.
Language languageFromCode(uint8_t languageCode) {
    return languageCode == LANGUAGE_CODE_CHINESE ? Language::Chinese : Language::English;
}

void selectCatalogue() {
    for (const SlotTexts& row : SLOT_TEXTS)
        catalogue.*row.slot = language == Language::English ? row.english : row.chinese;
}

void resetCatalogueState() {
    language = Language::English;
    catalogue = {};
}
