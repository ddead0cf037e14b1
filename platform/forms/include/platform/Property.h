// A read-write property: reads call a getter, assignments call a setter.
#pragma once

#include <functional>
#include <utility>

// Holds no value itself: a read runs the getter and an assignment the setter, so assigning one
// property to another passes on the current value and leaves both pairs of functions in place.
template <class T>
class Property {
public:
    Property(std::function<T()> get, std::function<void(const T&)> set)
        : get_(std::move(get)), set_(std::move(set)) {}
    Property(const Property&) = delete;
    Property& operator=(const Property& other) { set_(other.get_()); return *this; }
    Property& operator=(const T& value) { set_(value); return *this; }
    operator T() const { return get_(); }
    T operator()() const { return get_(); }

private:
    std::function<T()> get_;
    std::function<void(const T&)> set_;
};
