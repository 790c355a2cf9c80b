// History the own phone pushed after linking: one decoded chunk, once its side data is stored.
#pragma once

#include <memory>

#include "orvane/proto/WAWebProtobufsE2E.pb.h"
#include "orvane/proto/WAWebProtobufsHistorySync.pb.h"
#include "orvane/types/events/events.hpp"

namespace orvane::events {

struct HistorySync final : Event {
  ORV_EVENT_TYPE(HistorySync)
  std::shared_ptr<const WAWebProtobufsHistorySync::HistorySync> Data;
  WAWebProtobufsE2E::HistorySyncNotification Notification;
};

}  // namespace orvane::events
