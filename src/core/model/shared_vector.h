#pragma once
// A vector whose copies share one buffer until one of them is changed. The
// report repeats lists the document already holds (its issues, each group's
// User-agent values once per rule row); sharing them keeps one analysis in
// memory in proportion to its file instead of to its file times its rules.
//
// Reading never copies. Any call that may change the elements (the non-const
// accessors included) first gives this copy a buffer of its own when another
// copy shares it, so a change never shows through another copy. Copies may
// be read from several threads at once; one copy must not be changed while
// another thread reads it, as with std::vector.

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace korvex {

template <typename T>
class SharedVector {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = typename std::vector<T>::iterator;
  using const_reference = const T&;
  using reference = T&;

  SharedVector() = default;
  SharedVector(std::vector<T> values) { assign(std::move(values)); }  // NOLINT: a vector stands in for one
  SharedVector(std::initializer_list<T> values) { assign(std::vector<T>(values)); }
  template <typename It>
  SharedVector(It first, It last) {
    assign(std::vector<T>(first, last));
  }

  // Reading.
  const_iterator begin() const { return view().begin(); }
  const_iterator end() const { return view().end(); }
  const_iterator cbegin() const { return view().begin(); }
  const_iterator cend() const { return view().end(); }
  std::size_t size() const { return values_ ? values_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](std::size_t i) const { return (*values_)[i]; }
  const T& front() const { return values_->front(); }
  const T& back() const { return values_->back(); }
  const T* data() const { return view().data(); }
  const std::vector<T>& view() const { return values_ ? *values_ : empty_vector(); }
  operator const std::vector<T>&() const { return view(); }  // NOLINT: read as the vector it is
  operator std::span<const T>() const { return std::span<const T>(view()); }  // NOLINT

  // Whether `other` reads the very same buffer: true after a copy, until one
  // of the two is changed.
  bool shares_with(const SharedVector& other) const { return values_ && values_ == other.values_; }

  // Changing: each first makes the buffer this copy's own.
  std::vector<T>& mutate() {
    if (!values_) {
      values_ = std::make_shared<std::vector<T>>();
    } else if (values_.use_count() > 1) {
      values_ = std::make_shared<std::vector<T>>(*values_);
    }
    return *values_;
  }
  iterator begin() { return mutate().begin(); }
  iterator end() { return mutate().end(); }
  T& operator[](std::size_t i) { return mutate()[i]; }
  T& front() { return mutate().front(); }
  T& back() { return mutate().back(); }
  void push_back(const T& value) { mutate().push_back(value); }
  void push_back(T&& value) { mutate().push_back(std::move(value)); }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    return mutate().emplace_back(std::forward<Args>(args)...);
  }
  void reserve(std::size_t n) { mutate().reserve(n); }
  void clear() { values_.reset(); }
  template <typename... Args>
  iterator insert(const_iterator pos, Args&&... args) {
    const auto offset = pos - cbegin();
    std::vector<T>& own = mutate();
    return own.insert(own.cbegin() + offset, std::forward<Args>(args)...);
  }
  iterator erase(const_iterator first, const_iterator last) {
    const auto from = first - cbegin();
    const auto to = last - cbegin();
    std::vector<T>& own = mutate();
    return own.erase(own.cbegin() + from, own.cbegin() + to);
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }

  friend bool operator==(const SharedVector& a, const SharedVector& b) { return a.view() == b.view(); }
  friend bool operator==(const SharedVector& a, const std::vector<T>& b) { return a.view() == b; }

 private:
  void assign(std::vector<T>&& values) {
    if (!values.empty()) values_ = std::make_shared<std::vector<T>>(std::move(values));
  }
  // The vector read where none is held: constant-initialised, so it is
  // ready before any code runs and no guard is taken on a first use, and
  // never destroyed (its holder's destructor leaves it be), so no exit-time
  // destructor races a reader.
  union EmptyVector {
    std::vector<T> value;
    constexpr EmptyVector() : value() {}
    ~EmptyVector() {}
  };
  static constinit inline const EmptyVector kEmpty{};
  static const std::vector<T>& empty_vector() { return kEmpty.value; }

  std::shared_ptr<std::vector<T>> values_;
};

}  // namespace korvex
