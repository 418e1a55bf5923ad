// The texts that depend on the user-interface language.
#pragma once
#include <cstdint>

enum class Language : uint8_t { Chinese = 1, English = 2 };

extern Language language;

// Language of the run from the package's languageCode: 2 is Chinese,
// every other value English.
Language languageFromCode(uint8_t languageCode);

struct MessageCatalogue {
    const char* searchText;
    const char* titleText;
    const char* startUpdateText;
    const char* notFoundText;
    const char* reconnectStep1Text;
    const char* reconnectStep2Text;
    const char* reconnectStep3Text;
    const char* reconnectStep4Text;
    const char* currentVersionTitle;
    const char* serialLabel;
    const char* bootloaderLabel;
    const char* softwareLabel;
    const char* newVersionsTitle;
    const char* newBootloaderLabel;
    const char* newSoftwareLabel;
    const char* promptText;
    const char* upToDateText;
    const char* pressAnyKeyText;
    const char* updateErrorText;
};
inline constexpr int CATALOGUE_SLOT_COUNT = 19;

extern MessageCatalogue catalogue;

// Points every slot at the text of `language`.
void selectCatalogue();
void resetCatalogueState();
