#pragma once

// Reference counting, interface query, smart pointer and result type shared by the VMS host and
// the plug-in. Both sides are built from these headers by the same compiler, so plain virtual
// interfaces are the whole ABI.

#include <atomic>
#include <cstring>
#include <string>
#include <utility>

namespace nx::sdk {

// Declares the interface id of an interface and how it answers a query for itself or a base.
#define NX_SDK_INTERFACE(Name, Base) \
    static constexpr const char* interfaceId() { return #Name; } \
    static bool isInterface(const char* id) \
    { \
        return std::strcmp(id, interfaceId()) == 0 || Base::isInterface(id); \
    }

class IRefCountable
{
public:
    static constexpr const char* interfaceId() { return "nx::sdk::IRefCountable"; }
    static bool isInterface(const char* id) { return std::strcmp(id, interfaceId()) == 0; }

    virtual ~IRefCountable() = default;

    /** Returns this object with one more reference when it implements the interface, else null. */
    virtual IRefCountable* queryInterface(const char* interfaceId) = 0;

    /** Returns the new count. */
    virtual int addRef() const = 0;

    /** Returns the new count; the object deletes itself when the count reaches zero. */
    virtual int releaseRef() const = 0;
};

namespace detail {

/** Reference-counted objects alive in this module; each library and the host count their own. */
inline std::atomic<int>& liveRefCountables()
{
    static std::atomic<int> count{0};
    return count;
}

} // namespace detail

/** Implements reference counting and the interface query for one interface chain. */
template<class Interface>
class RefCountable: public Interface
{
public:
    RefCountable() { detail::liveRefCountables().fetch_add(1); }
    ~RefCountable() override { detail::liveRefCountables().fetch_sub(1); }
    RefCountable(const RefCountable&) = delete;
    RefCountable& operator=(const RefCountable&) = delete;

    IRefCountable* queryInterface(const char* id) override
    {
        if (!id || !Interface::isInterface(id))
            return nullptr;
        addRef();
        return static_cast<Interface*>(this);
    }

    int addRef() const override { return m_refCount.fetch_add(1) + 1; }

    int releaseRef() const override
    {
        const int newCount = m_refCount.fetch_sub(1) - 1;
        if (newCount == 0)
            delete this;
        return newCount;
    }

    int refCount() const { return m_refCount.load(); }

private:
    mutable std::atomic<int> m_refCount{1};
};

/** Holds one reference to an object. */
template<class T>
class Ptr
{
public:
    Ptr() = default;
    Ptr(std::nullptr_t) {}

    /** Takes over a reference that the caller owns. */
    explicit Ptr(T* ptr): m_ptr(ptr) {}

    Ptr(const Ptr& other): m_ptr(other.m_ptr) { if (m_ptr) m_ptr->addRef(); }
    Ptr(Ptr&& other) noexcept: m_ptr(std::exchange(other.m_ptr, nullptr)) {}

    template<class U>
    Ptr(const Ptr<U>& other): m_ptr(other.get()) { if (m_ptr) m_ptr->addRef(); }

    template<class U>
    Ptr(Ptr<U>&& other) noexcept: m_ptr(other.releasePtr()) {}

    ~Ptr() { reset(); }

    Ptr& operator=(Ptr other) noexcept
    {
        std::swap(m_ptr, other.m_ptr);
        return *this;
    }

    void reset()
    {
        if (T* ptr = std::exchange(m_ptr, nullptr))
            ptr->releaseRef();
    }

    /** Gives up the reference without releasing it. */
    T* releasePtr() { return std::exchange(m_ptr, nullptr); }

    T* get() const { return m_ptr; }
    T* operator->() const { return m_ptr; }
    T& operator*() const { return *m_ptr; }
    explicit operator bool() const { return m_ptr != nullptr; }

private:
    T* m_ptr = nullptr;
};

/** Creates an object that starts with one reference, held by the returned pointer. */
template<class T, class... Args>
Ptr<T> makePtr(Args&&... args)
{
    return Ptr<T>(new T(std::forward<Args>(args)...));
}

/** Takes one more reference to an existing object. */
template<class T>
Ptr<T> shareToPtr(T* ptr)
{
    if (ptr)
        ptr->addRef();
    return Ptr<T>(ptr);
}

/** Asks an object for another of its interfaces. */
template<class Target, class Source>
Ptr<Target> queryInterfacePtr(Source* object)
{
    if (!object)
        return nullptr;
    IRefCountable* found = const_cast<std::remove_const_t<Source>*>(object)->queryInterface(
        Target::interfaceId());
    return Ptr<Target>(static_cast<Target*>(found));
}

enum class ErrorCode: int
{
    noError = 0,
    networkError = -22,
    unauthorized = -1,
    internalError = -2,
    invalidParams = -3,
    notImplemented = -4,
    otherError = -100,
};

struct Error
{
    ErrorCode errorCode = ErrorCode::noError;
    std::string errorMessage;

    bool isOk() const { return errorCode == ErrorCode::noError; }
};

/** A value, or an error. An interface pointer in a successful result carries one reference. */
template<class Value>
class Result
{
public:
    Result() = default;
    Result(Value value): m_value(std::move(value)) {}
    Result(Error error): m_error(std::move(error)) {}

    bool isOk() const { return m_error.isOk(); }
    const Error& error() const { return m_error; }
    const Value& value() const { return m_value; }

private:
    Error m_error;
    Value m_value{};
};

template<>
class Result<void>
{
public:
    Result() = default;
    Result(Error error): m_error(std::move(error)) {}

    bool isOk() const { return m_error.isOk(); }
    const Error& error() const { return m_error; }

private:
    Error m_error;
};

inline Error error(ErrorCode code, std::string message)
{
    return Error{code, std::move(message)};
}

} // namespace nx::sdk
