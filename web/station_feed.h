// What the web page and the API know of the station: the /api/station body,
// rebuilt on the station's thread at each turn of its loop, and the stream of
// changes (Server-Sent Events), numbered, the latest kept for a client that
// comes back with the last one it saw. The station's thread writes, the web
// server's thread reads; neither waits for the other longer than a copy.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "http/http_server.h"
#include "station/station_watch.h"

// How many of the latest changes are kept for a client that reconnects.
inline constexpr size_t KEPT_CHANGES = 1000;

// Starts the feed of a station begun now on the computer `host`, and the
// watcher that fills it.
void beginStationFeed(const std::string& host);
StationWatcher stationFeedWatcher();

// Called on the station's thread after a change was added: the web server
// wakes its event streams.
void setFeedListener(void (*changed)());

// The /api/station body as of the station's last turn.
std::string stationSnapshot();

// The messages after `lastEventId` (as the client sent it back). False when
// that id is not one of this station's kept messages: the client then starts
// from a snapshot.
bool changesAfter(const std::string& lastEventId, std::vector<FeedMessage>& messages, uint64_t& number);
// The messages numbered above `number`; false when some of them are no
// longer kept.
bool changesAbove(uint64_t number, std::vector<FeedMessage>& messages);
// A snapshot event, with the id of the latest change it includes.
FeedMessage snapshotMessage();

// The slot's state as the API names it: "no port", "denied", "busy",
// "empty", "checking", "updating", or the finished attempt's result.
std::string slotState(const Slot& slot);
