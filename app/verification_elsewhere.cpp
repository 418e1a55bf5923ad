#include "app/verification_elsewhere.h"

#include <sstream>

#include "console/keyboard.h"
#include "platform/platform.h"

namespace {

// Standard input has ended: the station has gone and says nothing more.
bool inputEnded = false;

}  // namespace

std::string answeredElsewhereLine(const AnswerElsewhere& answer) {
    return std::string(1, KEY_ANSWERED_ELSEWHERE) + " " + answer.serial + " " + answer.software + " " +
           answer.bootloader + " " + answer.port + "\n";
}

bool readAnsweredElsewhere(const std::string& line, AnswerElsewhere& answer) {
    answer = {};
    std::istringstream words(line);
    std::string key;
    if (!(words >> key >> answer.serial >> answer.software >> answer.bootloader)) return false;
    if (key != std::string(1, KEY_ANSWERED_ELSEWHERE)) return false;
    words.get();
    return std::getline(words, answer.port) && !answer.port.empty();
}

bool answeredElsewhereArrived(AnswerElsewhere& answer) {
    if (inputEnded || !platformInputWaiting()) return false;
    // The station writes a line whole: once its first byte is here, the rest follows.
    std::string line;
    int byte;
    while ((byte = platformReadKey()) != END_OF_INPUT && byte != '\n') line += char(byte);
    if (byte == END_OF_INPUT) inputEnded = true;
    return readAnsweredElsewhere(line, answer);
}
