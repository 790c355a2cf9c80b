// The message archive's schema, shared by the manager's start-up and the tools that fill it.
#pragma once

#include "orvane/util/base/context.hpp"
#include "orvane/util/sqldb/sqldb.hpp"

namespace dovrel::plugins::whatsapp::sidecar {

// Creates `wa_messages` and its indexes and adds the columns that older files lack. Errors come
// wrapped: "whatsapp: create wa_messages: ..." or "whatsapp: migrate wa_messages: ...".
orvane::base::Error createArchiveSchema(orvane::sqldb::DB& db, const orvane::base::Context& ctx);

}  // namespace dovrel::plugins::whatsapp::sidecar
