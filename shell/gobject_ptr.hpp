#pragma once
// Owning holders for the shell's GLib, GObject and WebKit references. A holder
// takes over exactly one reference it is given (what a call returns with
// transfer full) and releases it once; it never adds one. To keep a pointer
// received with transfer none, take a reference first
// (`ObjectPtr<T>(T_CAST(g_object_ref(p)))`). Floating references are not
// sunk: hold only what is already owned.

#include <glib-object.h>
#include <webkit2/webkit2.h>

#include <utility>

namespace varnex {

template <class T, void (*Release)(T*)>
class Owned {
  public:
    Owned() = default;
    explicit Owned(T* p) : p_(p) {}
    Owned(Owned&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Owned& operator=(Owned&& o) noexcept {
        if (this != &o) {
            reset(std::exchange(o.p_, nullptr));
        }
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    // Releases the held reference (if any) and takes `p`.
    void reset(T* p = nullptr) {
        if (T* old = std::exchange(p_, p); old != nullptr) {
            Release(old);
        }
    }
    // Hands the reference to the caller, who then owns it.
    [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
    // For a call that fills in an out parameter (a `GError**`): whatever was
    // held is released first.
    T** out() {
        reset();
        return &p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    T* p_ = nullptr;
};

namespace detail {
template <class T>
void unref_object(T* p) {
    g_object_unref(p);
}
inline void free_text(char* p) {
    g_free(p);
}
}  // namespace detail

template <class T>
using ObjectPtr = Owned<T, detail::unref_object<T>>;
using TextPtr = Owned<char, detail::free_text>;
using BytesPtr = Owned<GBytes, g_bytes_unref>;
using ErrorPtr = Owned<GError, g_error_free>;
using ResourcePtr = Owned<GResource, g_resource_unref>;
using ScriptReplyPtr = Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref>;
using UserScriptPtr = Owned<WebKitUserScript, webkit_user_script_unref>;

}  // namespace varnex
