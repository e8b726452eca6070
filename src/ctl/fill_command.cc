#include <ostream>

#include "ctl/ctl_commands.h"
#include "rules/template.h"

namespace kelpwarden {

// Prints the filled template, or why it cannot be filled (status 1). RECORD is a JSON object.
int fill_command(const CtlArgs& args, CtlStreams& io) {
  args.expect_positional(1, 2);
  nlohmann::json record = nlohmann::json::object();
  if (args.positional.size() == 2) {
    record = nlohmann::json::parse(args.positional[1], nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
      throw UsageError("RECORD must be a JSON object, such as '{\"measure\": 97.25}'");
    }
  }
  try {
    io.out << fill_template(args.positional[0], record) << "\n";
  } catch (const TemplateError& error) {
    io.err << "kelpctl fill: the template cannot be filled: " << error.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kelpwarden
