/*
 * Pins down how a key-value store behaves: values are set, read, deleted and listed by name, while
 * the prefix of its key layout stays out of the names that callers see. Each test builds its own
 * store, so no state passes from one to another. Listing looks for a run of text in the full keys
 * and answers in insertion order.
 */
#include "store/dictionary_store.h"

#include <gtest/gtest.h>

#include "store/store_errors.h"

namespace kelpwarden {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

TEST(DictionaryStoreTest, UsesTheSharedKeyLayout) {
  DictionaryStore store;
  store.set("metricquery:cpu", json{{"name", "CPU"}});
  EXPECT_EQ(store.keys("metricquery"), Names{"metricquery:cpu"});
  EXPECT_TRUE(store.exists("metricquery:cpu"));
  EXPECT_EQ(store.layout().full_key("metricquery:cpu"), "store:metricquery:cpu");
}

TEST(DictionaryStoreTest, ListsEveryKeyThatContainsTheRunAnywhere) {
  DictionaryStore store;
  store.set("metricquery:a", 1);
  store.set("old:store:metricquery:x", 2);
  store.set("xstore:metricquery:y", 3);
  store.set("metricquery", 4);
  store.set("other:z", 5);
  // The run store:metricquery: may stand anywhere in the full key, so old:store:metricquery:x,
  // kept as store:old:store:metricquery:x, is listed. The bare name metricquery has no colon after
  // it and is not.
  EXPECT_EQ(store.keys("metricquery"),
            (Names{"metricquery:a", "old:store:metricquery:x", "xstore:metricquery:y"}));
  EXPECT_EQ(store.keys("m*"), Names{});  // no glob meaning
}

TEST(DictionaryStoreTest, KeepsInsertionOrderAndMovesReinsertedKeysToTheEnd) {
  DictionaryStore store("state");
  for (const char* name : {"r:a", "r:b", "r:c"}) store.set(name, name);
  store.set("r:a", "replaced");  // keeps its place
  EXPECT_EQ(store.keys("r"), (Names{"r:a", "r:b", "r:c"}));
  EXPECT_EQ(store.keys("r"), store.keys("r"));
  store.del("r:b");
  store.set("r:b", "again");
  EXPECT_EQ(store.keys("r"), (Names{"r:a", "r:c", "r:b"}));
}

TEST(DictionaryStoreTest, GetReturnsTheStoredValueItself) {
  DictionaryStore store;
  store.set("obj", json{{"count", 1}});
  // The write goes through what get returns, so get has to hand out a reference; with a copy the
  // next line would still read 1.
  store.get("obj")["count"] = 2;
  EXPECT_EQ(store.get("obj")["count"], 2);
}

TEST(DictionaryStoreTest, MissingNamesFailOnlyForGetAndDelete) {
  DictionaryStore store;
  EXPECT_FALSE(store.exists("never"));
  EXPECT_THROW(store.get("never"), MissingKeyError);
  EXPECT_THROW(store.del("never"), MissingKeyError);
  EXPECT_EQ(store.keys("anything"), Names{});
}

TEST(DictionaryStoreTest, PrefixOfTwoPiecesIsDroppedFromListedNames) {
  DictionaryStore store("a:b");
  store.set("rule:x:y", true);
  EXPECT_EQ(store.keys("rule"), Names{"rule:x:y"});
}

}  // namespace
}  // namespace kelpwarden
