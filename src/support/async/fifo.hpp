// A first-in, first-out buffer that holds no memory while it is empty. The queues and the
// streams keep one per receiver, most of them empty most of the time: a std::deque allocates
// its map and a first block as soon as it is made, which an idle stream would hold for its
// whole life. This one makes its deque with the first item and lets it go once drained.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

namespace quorvane::support {

template <class T>
class Fifo {
 public:
  bool empty() const { return !items_ || items_->empty(); }
  std::size_t size() const { return items_ ? items_->size() : 0; }

  T& front() { return items_->front(); }

  void push_back(T value) {
    if (!items_) items_ = std::make_unique<std::deque<T>>();
    items_->push_back(std::move(value));
  }

  void pop_front() {
    items_->pop_front();
    if (items_->empty()) items_.reset();
  }

  void clear() { items_.reset(); }

  /// Removes the items `pred` holds true for, keeping the order of the rest.
  template <class Pred>
  void erase_if(Pred pred) {
    if (!items_) return;
    std::erase_if(*items_, pred);
    if (items_->empty()) items_.reset();
  }

  void swap(Fifo& other) noexcept { items_.swap(other.items_); }

  auto begin() { return items_ ? items_->begin() : none().begin(); }
  auto end() { return items_ ? items_->end() : none().end(); }

 private:
  // What an empty buffer iterates over.
  static std::deque<T>& none() {
    static std::deque<T> empty;
    return empty;
  }

  std::unique_ptr<std::deque<T>> items_;
};

}  // namespace quorvane::support
