// Small records of the receiving side: counters per message that forget what is old or too many.
//
// Not thread-safe; their owner guards each one with its own mutex.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

#include "orvane/util/base/timesource.hpp"

namespace orvane {

// Counters by key that hold at most `capacity` keys and forget a key `maxAge` after it was first
// counted, so a long-running client does not keep one entry per message it ever saw. Forgetting
// only ever lowers a count, which lets a peer ask again: better than growing without end.
class BoundedCounter {
 public:
  BoundedCounter(size_t capacity, base::Duration maxAge) : capacity_(capacity), maxAge_(maxAge) {}

  // The count after adding one.
  int Increment(const std::string& key, base::TimePoint now) { return Add(key, 1, now); }
  // Replaces the count of a key.
  void Set(const std::string& key, int value, base::TimePoint now) {
    Prune(now);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      Insert(key, value, now);
    } else {
      it->second.count = value;
    }
  }
  // 0 for an unknown or forgotten key.
  int Get(const std::string& key, base::TimePoint now) {
    Prune(now);
    auto it = entries_.find(key);
    return it == entries_.end() ? 0 : it->second.count;
  }
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    int count = 0;
    base::TimePoint first;
  };
  int Add(const std::string& key, int n, base::TimePoint now) {
    Prune(now);
    auto it = entries_.find(key);
    if (it == entries_.end()) return Insert(key, n, now);
    it->second.count += n;
    return it->second.count;
  }
  int Insert(const std::string& key, int value, base::TimePoint now) {
    while (entries_.size() >= capacity_ && !order_.empty()) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    entries_[key] = Entry{value, now};
    order_.push_back(key);
    return value;
  }
  // Keys are in insertion order, so the old ones are at the front.
  void Prune(base::TimePoint now) {
    while (!order_.empty()) {
      auto it = entries_.find(order_.front());
      if (it != entries_.end() && now - it->second.first <= maxAge_) break;
      if (it != entries_.end()) entries_.erase(it);
      order_.pop_front();
    }
  }

  const size_t capacity_;
  const base::Duration maxAge_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::string> order_;
};

}  // namespace orvane
