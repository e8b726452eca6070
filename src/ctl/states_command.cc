#include <fmt/format.h>

#include <cmath>
#include <ostream>

#include "core/utf8.h"
#include "ctl/ctl_config.h"
#include "daemon/daemon_config.h"
#include "state/state_tracker.h"
#include "store/redis_store.h"
#include "store/store_errors.h"

namespace kelpwarden {
namespace {

std::string shown(const std::string& text) {
  return is_valid_utf8(text) && text.find_first_of("\n\r\t") == std::string::npos ? text
                                                                                  : shown(text);
}

}  // namespace

// Lists the tracked objects of one rule (its key name, such as metricquery:cpu) or of every rule:
// state, how long it has held, how long since the object was last seen, and the last alert text.
int states_command(const CtlArgs& args, CtlStreams& io) {
  args.expect_positional(0, 1);
  const std::string rule = args.positional.empty() ? "metricquery" : args.positional[0];
  RedisStore store(store_options(ctl_store_settings(args, read_ctl_config(args), "state_store")));
  StateTracker tracker(store);
  io.out << fmt::format("{:<40} {:<8} {:>9} {:>9}  {}\n", "OBJECT", "STATE", "FOR (s)", "IDLE (s)",
                        "TEXT");
  int listed = 0;
  for (const std::string& objid : store.keys(rule)) {
    try {
      const nlohmann::json data = tracker.get_data(objid);
      std::string text;
      if (data.is_object() && data.contains("rc_text") && data["rc_text"].is_string()) {
        text = data["rc_text"].get<std::string>();
      }
      io.out << fmt::format("{:<40} {:<8} {:>9.0f} {:>9.0f}  {}\n", shown(objid),
                            shown(tracker.current_state(objid)),
                            std::floor(tracker.current_duration(objid)),
                            std::floor(tracker.last_touched_duration(objid)), shown(text));
      ++listed;
    } catch (const InvalidValueError&) {
      // Expired while we listed.
    } catch (const RedisConnectionError&) {
      throw;
    } catch (const std::exception& error) {
      io.out << fmt::format("{:<40} cannot be read: {}\n", shown(objid), error.what());
    }
  }
  io.out << fmt::format("{} objects\n", listed);
  return 0;
}

}  // namespace kelpwarden
