/*
 * Checks how rule files are gathered from files and folders into one list of records plus one list
 * of problems. Real files are written to a temporary folder, read in one call, and both lists
 * compared. Reading goes on past a flaw: a bad file or key adds a problem, and the sound records
 * of the other files are still returned.
 */
#include "rules/rule_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"

namespace kelpwarden {
namespace {

using testing::write_file;

// Makes problems comparable as file|key|text. The temporary folder differs between runs, so it is
// cut from the file name and replaced by ROOT in the text; the text is then cut to 40 characters,
// which drops the parser's changing details.
std::vector<std::string> problem_lines(const RuleFiles& files, const std::string& root) {
  std::vector<std::string> lines;
  for (const FileProblem& problem : files.problems) {
    std::string file = problem.file;
    // The extra 1 skips the slash after the root, so the path has to lie below it.
    if (file.rfind(root, 0) == 0) file = file.substr(root.size() + 1);
    std::string text = problem.text;
    if (const std::size_t at = text.find(root); at != std::string::npos) {
      text.replace(at, root.size(), "ROOT");
    }
    lines.push_back(file + "|" + problem.name + "|" + text.substr(0, 40));
  }
  return lines;
}

// The family is what stands before the first colon and must match whole; later colons belong to
// the name, which may not be empty.
TEST(RuleFilesTest, RecordKindsFollowTheFamilyOfTheKeyName) {
  const std::pair<const char*, RecordKind> cases[] = {
      {"metricquery:cpu", RecordKind::rule},
      {"metricquery:a:b", RecordKind::rule},
      {"mhst:web01:/var", RecordKind::override_record},
      {"metricquery:", RecordKind::other},
      {"metricquery", RecordKind::other},
      {"metricqueryx:cpu", RecordKind::other},
      {"silence:abc", RecordKind::other},
      {"mhst", RecordKind::other},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(record_kind(name), kind) << name;
}

// A folder is its *.json files only, not its subfolders; every flaw is told with its file and key,
// and the good records are still read.
TEST(RuleFilesTest, AFolderIsReadWithEveryProblemNamedByFileAndKey) {
  testing::TempDir dir;
  const std::string root = dir.path();
  write_file(dir.file("a.json"),
             R"({"metricquery:cpu": {"name": "cpu"}, "mhst:web01:/var": {"upper_warning": 1}})");
  write_file(dir.file("b.json"), R"({"metricquery:cpu": {"name": "again"},
                                    "metricquery:disk": {"name": "disk"},
                                    "metricquery:disk": {"name": "twice"},
                                    "silence:x": {}})");
  // Valid JSON, but not an object, so it is told apart from the cut-off text in the next file.
  write_file(dir.file("c.json"), "[1, 2]");
  write_file(dir.file("d.json"), "{\"metricquery:x\": ");
  write_file(dir.file("notes.txt"), "not read");
  write_file(dir.file(".hidden.json"), "not read either");
  std::filesystem::create_directory(dir.file("sub"));
  write_file(dir.file("sub/e.json"), R"({"metricquery:deep": {}})");

  const RuleFiles files = read_rule_files({root});
  // a to d count as read, even the two that yield no records.
  EXPECT_EQ(files.files_read, 4u);
  // Files come in name order. Within b.json the repeated key is told first, although cpu stands
  // before it in the file.
  const std::vector<std::string> expected{
      "b.json|metricquery:disk|given more than once in the file",
      "b.json|metricquery:cpu|also in ROOT/a.json",
      "b.json|silence:x|neither a rule (metricquery:NAME) nor an",
      "c.json||must be one JSON object of key names and",
      "d.json||not JSON: [json.exception.parse_error.10",
  };
  EXPECT_EQ(problem_lines(files, root), expected);
  // Records are ordered by key name, not by file: disk from b.json stands between two records of
  // a.json.
  ASSERT_EQ(files.records.size(), 3u);
  EXPECT_EQ(files.records[0].name, "metricquery:cpu");
  // Across files the first one keeps the key, so the value is not the one from b.json; inside one
  // file the last wins, as with disk.
  EXPECT_EQ(files.records[0].value["name"], "cpu");
  EXPECT_EQ(files.records[0].file, root + "/a.json");
  EXPECT_EQ(files.records[1].name, "metricquery:disk");
  EXPECT_EQ(files.records[1].value["name"], "twice");  // the last of the two, as any JSON reader
  EXPECT_EQ(files.records[2].name, "mhst:web01:/var");
}

TEST(RuleFilesTest, MissingPathsAndEmptyFoldersAreProblems) {
  testing::TempDir dir;
  std::filesystem::create_directory(dir.file("empty"));
  write_file(dir.file("one.json"), R"({"mhst:h:o": {"lower_warning": 3, "lower_critical": 1}})");
  const RuleFiles files =
      read_rule_files({dir.file("missing"), dir.file("empty"), dir.file("one.json")});
  // Problems follow the order of the paths given, and the file after them is still read.
  EXPECT_EQ(problem_lines(files, dir.path()),
            (std::vector<std::string>{"missing||no such file or folder",
                                      "empty||the folder holds no *.json files"}));
  ASSERT_EQ(files.records.size(), 1u);
  EXPECT_EQ(files.records[0].file, dir.file("one.json"));
}

}  // namespace
}  // namespace kelpwarden
