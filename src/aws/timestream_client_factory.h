#pragma once

#include "rules/query_client.h"

namespace kelpwarden {

// The query client factory the daemon uses.
QueryClientFactory timestream_client_factory();

}  // namespace kelpwarden
