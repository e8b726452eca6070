#pragma once

#include <stdexcept>
#include <string>

namespace kelpwarden {

// Base of every failure a store reports to its caller.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No reply came: the server could not be reached, the connection broke, or a read timed out.
class RedisConnectionError : public StoreError {
 public:
  using StoreError::StoreError;
};

// The server answered with an error reply; what() is the reply's text exactly as sent.
class RedisReplyError : public StoreError {
 public:
  using StoreError::StoreError;
};

// A stored value that the store's value encoding cannot decode, or a value it cannot encode.
class ValueCodingError : public StoreError {
 public:
  using StoreError::StoreError;
};

// A name that an in-memory store does not hold was read or deleted.
class MissingKeyError : public StoreError {
 public:
  using StoreError::StoreError;
};

}  // namespace kelpwarden
