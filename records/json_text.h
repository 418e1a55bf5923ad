// JSON text of our own values, whatever bytes their strings hold: a slot's
// label or a console line may come in any code page (on Windows every
// non-ASCII name arrives in the ANSI one), and JSON is UTF-8. Every writer of
// JSON (the ledger, the event stream, the web page's API) goes through it.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

// One line, ASCII only: a byte that is not part of UTF-8 is written as
// U+FFFD, every other character beyond ASCII as its \u escape.
std::string jsonText(const nlohmann::ordered_json& value);
