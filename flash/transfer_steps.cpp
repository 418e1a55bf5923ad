#include "flash/transfer_steps.h"

#include "app/output.h"
#include "link/transport.h"

void sendWord(uint32_t word) {
    sendByte(uint8_t(word >> 24));
    sendByte(uint8_t(word >> 16));
    sendByte(uint8_t(word >> 8));
    sendByte(uint8_t(word));
}

uint32_t blockSum(const uint8_t* block) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < BLOCK_SIZE; ++i) sum += block[i];
    return sum;
}

bool sendAndExpectEcho(uint8_t command) {
    sendByte(command);
    return receiveByte() == command;
}

bool eraseAndAwaitEcho(uint8_t command, ProtocolVariant variant, const char* waitingText,
                       const char* completeText) {
    sendByte(command);
    bool variant1 = variant == ProtocolVariant::Variant1;
    // A variant-1 device answers nothing until the erase is done, however long it takes.
    if (variant1) timingArmed = false;
    reportDetail(waitingText);
    int32_t echo = variant1 ? receiveByte() : receiveByteWithin(ERASE_ECHO_LIMIT_SECONDS);
    if (echo != command) return false;
    reportDetail(completeText);
    timingArmed = true;
    return true;
}
