#include "flash/transfer_steps.h"

#include "console/output.h"
#include "link/protocol_codes.h"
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

ChecksumReply receiveChecksumVariant1(uint32_t sum) {
    int32_t answer = receiveByteBlocking();
    bool missing = answer == RECEIVE_TIMED_OUT;
    return {0, answer, uint32_t(answer), missing, !missing && uint32_t(answer) == (sum & 0xFF)};
}

ChecksumReply receiveChecksumVariant2(uint32_t sum, uint32_t byteLimitSeconds) {
    // Both bytes are waited for even when the first is missing: the device
    // may still be sending the second.
    int32_t high = receiveByteWithin(byteLimitSeconds);
    int32_t low = receiveByteWithin(byteLimitSeconds);
    uint32_t received = uint32_t(high * 256 + low);
    bool missing = high == RECEIVE_TIMED_OUT || low == RECEIVE_TIMED_OUT;
    // A missing byte never matches, whatever the arithmetic of the other gives.
    return {high, low, received, missing, !missing && received == sum};
}

void spendRejectionsOnMissing(const ChecksumReply& reply, uint8_t& failureCount) {
    if (reply.missing) failureCount = FAILURE_COUNT_SPENT;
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
