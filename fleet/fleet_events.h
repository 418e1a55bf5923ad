// The event stream's feed: a thread of its own, with a connection of its own
// that LISTENs on the channel every ingest NOTIFYs, reads the records that
// arrived above the last one it holds and keeps the latest of them as the
// stream's messages, so that every zr48-fleet on one database streams every
// record, whichever took it in. After a lost connection it connects again
// (with the same back-off as the others) and catches up from its place in
// the feed. An event's id is that place, "TRANSACTION.ARRIVAL", the same
// in every process, so a client may come back to any of them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "http/http_server.h"

// Messages kept for the streams that fall behind, and for a client that comes back with its Last-Event-ID.
inline constexpr size_t FEED_MESSAGES_KEPT = 4096;

// Starts the thread; it begins with the records that arrive from now on and
// calls httpFeedChanged() whenever it has new messages.
void startFleetEvents();
// Ends the thread and closes its connections.
void stopFleetEvents();

// The sources of HttpServerSetup: a new stream starts with nothing (from the
// newest arrival on); a client's Last-Event-ID or a stream's last number
// takes the messages above it while they are kept.
FeedMessage fleetFeedSnapshot();
bool fleetFeedAfter(const std::string& lastEventId, std::vector<FeedMessage>& messages, uint64_t& number);
bool fleetFeedAbove(uint64_t above, std::vector<FeedMessage>& messages);
