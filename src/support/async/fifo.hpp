// A first-in, first-out buffer that holds no memory while it has never held anything and
// gives its memory back once it has drained after a burst. The queues and the streams keep
// one per receiver, most of them empty most of the time: a std::deque allocates its map and
// a first block as soon as it is made, which an open stream would hold for its whole life.
#pragma once

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace quorvane::support {

template <class T>
class Fifo {
 public:
  Fifo() = default;
  Fifo(Fifo&& other) noexcept : items_(std::move(other.items_)), head_(std::exchange(other.head_, 0)) {
    other.items_.clear();
  }
  Fifo& operator=(Fifo&& other) noexcept {
    if (this != &other) {
      items_ = std::move(other.items_);
      head_ = std::exchange(other.head_, 0);
      other.items_.clear();
    }
    return *this;
  }
  Fifo(const Fifo&) = delete;
  Fifo& operator=(const Fifo&) = delete;

  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }

  T& front() { return items_[head_]; }

  void push_back(T value) {
    if (head_ > 0 && head_ * 2 >= items_.size()) compact();
    items_.push_back(std::move(value));
  }

  /// Drops the front item (what is left of it once moved from goes with the next compaction).
  void pop_front() {
    if (++head_ == items_.size()) clear();
  }

  /// Empties the buffer; the memory of a large one is given back.
  void clear() {
    if (items_.capacity() > kKeptCapacity) {
      std::vector<T>().swap(items_);
    } else {
      items_.clear();
    }
    head_ = 0;
  }

  /// Removes the items `pred` holds true for, keeping the order of the rest.
  template <class Pred>
  void erase_if(Pred pred) {
    compact();
    std::erase_if(items_, pred);
    if (items_.empty()) clear();
  }

  void swap(Fifo& other) noexcept {
    items_.swap(other.items_);
    std::swap(head_, other.head_);
  }

  auto begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  auto end() { return items_.end(); }

 private:
  // A few items' room is kept for the next ones; more is given back when drained.
  static constexpr std::size_t kKeptCapacity = 8;

  void compact() {
    if (head_ == 0) return;
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }

  std::vector<T> items_;
  std::size_t head_ = 0;
};

}  // namespace quorvane::support
