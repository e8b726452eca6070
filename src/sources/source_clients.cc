/*
 * Builds the query client that fits a configured source. The returned factory reads and checks the
 * settings of the named source, copies them into the options of its type, adds the shared
 * deadline, size limit and cancellation, and gives the caller sole ownership of the new client.
 * Page sizes are not set here, so the defaults of the options stand.
 */
#include "sources/source_clients.h"

#include <stdexcept>

#include "sources/influxql_client.h"
#include "sources/postgresql_client.h"
#include "sources/prometheus_client.h"
#include "sources/source_settings.h"

namespace kelpwarden {

SourceClientFactory source_client_factory(QueryClientHooks hooks) {
  // The hooks are captured by copy because the factory is called after this function has returned.
  // Whatever the cancellation function refers to must outlive the clients made.
  return [hooks](const std::string& name,
                 const nlohmann::json& daemon_config) -> std::unique_ptr<QueryClient> {
    // Read anew on each call, so a client made later sees a changed secret file; a mistake in the
    // entry throws here, before a client exists.
    const SourceSettings settings = source_setting(daemon_config, name);
    if (settings.type == "prometheus") {
      PrometheusOptions options;
      options.url = settings.prometheus.url;
      options.bearer_token = settings.prometheus.bearer_token;
      options.username = settings.prometheus.username;
      options.password = settings.prometheus.password;
      options.ca_file = settings.prometheus.ca_file;
      options.headers = settings.prometheus.headers;
      options.query_deadline = hooks.query_deadline;
      options.max_response_bytes = hooks.max_response_bytes;
      options.cancelled = hooks.cancelled;
      return std::make_unique<PrometheusQueryClient>(std::move(options), make_http_client());
    }
    if (settings.type == "postgresql") {
      PostgresqlOptions options;
      options.connection = settings.postgresql;
      options.query_deadline = hooks.query_deadline;
      options.max_response_bytes = hooks.max_response_bytes;
      options.cancelled = hooks.cancelled;
      return std::make_unique<PostgresqlQueryClient>(std::move(options));
    }
    // A type added to the settings without a branch above ends here instead of being treated as
    // InfluxQL.
    if (settings.type != "influxql") {
      throw std::runtime_error("the source " + name + " has a type without a client");
    }
    InfluxqlOptions options;
    options.url = settings.influxql.url;
    options.database = settings.influxql.database;
    options.retention_policy = settings.influxql.retention_policy;
    options.username = settings.influxql.username;
    options.password = settings.influxql.password;
    options.token = settings.influxql.token;
    options.ca_file = settings.influxql.ca_file;
    options.query_deadline = hooks.query_deadline;
    options.max_response_bytes = hooks.max_response_bytes;
    options.cancelled = hooks.cancelled;
    return std::make_unique<InfluxqlQueryClient>(std::move(options), make_http_client());
  };
}

}  // namespace kelpwarden
