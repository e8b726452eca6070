#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>

#include "aws/timestream_query_client.h"
#include "rules/query_client.h"

namespace kelpwarden {

// Makes the client of the source `name` of the daemon's configuration (its `sources` section),
// its secrets read now; throws with a readable text when it cannot.
using SourceClientFactory = std::function<std::unique_ptr<QueryClient>(
    const std::string& name, const nlohmann::json& daemon_config)>;

// The factory the daemon uses: each source's client by its type, with the worker's deadline,
// response limit and cancellation.
SourceClientFactory source_client_factory(QueryClientHooks hooks = {});

}  // namespace kelpwarden
