/*
 * Proves the updater to the device and later announces the application's length in a mixed form.
 * authenticate collects the challenge, derives transferKey from it and answers from that key's
 * table; a refusal is returned to the caller. applicationPrecheck halts the run instead when an
 * echo differs.
 */
#include "dialogue/authentication.h"

#include "console/halt.h"
#include "console/output.h"
#include "device_keys.h"
#include "link/protocol_codes.h"
#include "link/transport.h"
#include "package/firmware_package.h"

TransferKey transferKey = {};

namespace {

// A byte that never came reads as 0xFF: the low eight bits of the time-out result.
uint8_t receiveLowByte() { return uint8_t(receiveByte()); }

// Swaps the two halves of a byte: 0x3A becomes 0xA3. The cast drops the bits shifted above the low
// eight.
uint8_t swapNibbles(uint8_t b) { return uint8_t(b << 4 | b >> 4); }

// Sends every byte and reads its echo; all are sent whatever the echoes are.
bool sendWithEchoes(const uint8_t* bytes, int count) {
    bool echoesMatch = true;
    for (int i = 0; i < count; ++i) {
        sendByte(bytes[i]);
        if (receiveLowByte() != bytes[i]) echoesMatch = false;
    }
    return echoesMatch;
}

}  // namespace

TransferKey deriveTransferKey(const uint8_t challenge[CHALLENGE_LENGTH]) {
    TransferKey key = {};
    for (int j = 0; j < CHALLENGE_LENGTH; ++j) key.table[j] = swapNibbles(challenge[CHALLENGE_ORDER[j]]);
    // Works on the table's swapped bytes, not on the raw challenge, so the table has to be filled
    // first.
    key.keyByte = uint8_t(key.table[KEY_POSITIONS[0]] ^ key.table[KEY_POSITIONS[1]]);
    return key;
}

void responseBytes(const TransferKey& key, uint8_t response[RESPONSE_LENGTH]) {
    for (int i = 0; i < RESPONSE_LENGTH; ++i) response[i] = uint8_t(key.table[RESPONSE_POSITIONS[i]] ^ RESPONSE_MASK);
}

void precheckBytes(uint32_t appLength, uint8_t bytes[PRECHECK_LENGTH]) {
    // Only the low 24 bits of v are used: for v = 0x012345, high is 0x01, middle 0x23 and the last
    // byte 0x45.
    const uint32_t v = appLength ^ PRECHECK_MIX_1 ^ PRECHECK_MIX_2;
    const uint32_t high = (v >> 16) & 0xFF;
    const uint32_t highShifted = high >> PRECHECK_SHIFT;
    const uint32_t middle = (v >> 8) & 0xFF;
    bytes[0] = uint8_t(high);
    bytes[1] = uint8_t(highShifted);
    bytes[2] = uint8_t(middle);
    // The sum is made in 32 bits, so a carry out of the low byte still counts in the shift;
    // narrowing comes last.
    bytes[3] = uint8_t((highShifted + middle + PRECHECK_ADDEND) >> PRECHECK_SHIFT);
    bytes[4] = uint8_t(v);
}

bool authenticate() {
    // The opening bytes' answers carry nothing.
    for (uint8_t b : PROBE_REPLY) {
        sendByte(b);
        receiveByte();
    }
    uint8_t challenge[CHALLENGE_LENGTH];
    for (uint8_t& c : challenge) {
        // Each challenge byte is sent back before the next is awaited.
        c = receiveLowByte();
        sendByte(c);
    }
    if (receiveLowByte() != ACK) {
        consoleOnly("Error!!!!");
        return false;
    }
    transferKey = deriveTransferKey(challenge);
    uint8_t response[RESPONSE_LENGTH];
    responseBytes(transferKey, response);
    bool echoesMatch = sendWithEchoes(response, RESPONSE_LENGTH);
    // Read before the echoes are judged, so the verdict is taken off the line even after a wrong
    // echo.
    uint8_t verdict = receiveLowByte();
    if (verdict == NAK || !echoesMatch) {
        consoleOnly("Legalize Error!!!!!\n");
        return false;
    }
    return true;
}

void applicationPrecheck() {
    uint8_t bytes[PRECHECK_LENGTH];
    precheckBytes(uint32_t(firmwarePackage.appImage.length), bytes);
    if (sendWithEchoes(bytes, PRECHECK_LENGTH)) return;
    consoleOnly("Error3!!!!!\n");
    haltRun();
}

void resetAuthenticationState() { transferKey = {}; }
