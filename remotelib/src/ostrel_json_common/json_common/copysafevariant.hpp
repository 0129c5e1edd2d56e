#pragma once

#include <type_traits>
#include <utility>
#include <variant>

// A std::variant whose copy that runs out of memory throws and leaves nothing
// behind. The standard library's copy constructor (libstdc++ 12) takes a
// variant of texts, vectors and plain values never to be valueless, so that
// when copying the held text throws, it destroys an alternative it never
// built. Here the copy builds the alternative in place, which either completes
// or builds nothing; the move that hands it over cannot throw. Everything else
// is the std::variant's own.
template <class... Types>
class CopySafeVariant : public std::variant<Types...> {
public:
    using Variant = std::variant<Types...>;
    using Variant::Variant;
    using Variant::operator=;

    CopySafeVariant() = default;
    CopySafeVariant(const CopySafeVariant& other) : Variant(copyOf(other)) {}
    explicit CopySafeVariant(const Variant& other) : Variant(copyOf(other)) {}
    explicit CopySafeVariant(Variant&& other) noexcept : Variant(std::move(other)) {}
    CopySafeVariant(CopySafeVariant&&) = default;
    CopySafeVariant& operator=(const CopySafeVariant&) = default;
    CopySafeVariant& operator=(CopySafeVariant&&) = default;
    ~CopySafeVariant() = default;

private:
    static Variant copyOf(const Variant& other)
    {
        return std::visit(
            [](const auto& value) { return Variant(std::in_place_type<std::decay_t<decltype(value)>>, value); },
            other);
    }
};
