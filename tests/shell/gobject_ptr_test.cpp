// The owning holders release each reference they were given exactly once,
// whichever way ownership moves; they never take one of their own.

#include "shell/gobject_ptr.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

namespace varnex::testing {
namespace {

// A plain GObject with one reference, and whether it has been finalized.
struct Probe {
    GObject* object = nullptr;
    bool finalized = false;

    Probe() : object(G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr))) {
        g_object_weak_ref(
            object, [](gpointer data, GObject*) { *static_cast<bool*>(data) = true; }, &finalized);
    }
    guint refs() const { return finalized ? 0 : object->ref_count; }
};

TEST(GObjectPtr, ReleasesEachReferenceOnce) {
    struct Case {
        std::string name;
        // Runs with `a` (holding one reference, the probe's only one) and `b`
        // (empty); returns what the caller was handed to own, if anything.
        std::function<GObject*(ObjectPtr<GObject>& a, ObjectPtr<GObject>& b)> step;
        guint refs_after_step;
    };
    const Case cases[] = {
        {"held", [](auto&, auto&) { return nullptr; }, 1},
        {"reset",
         [](auto& a, auto&) {
             a.reset();
             return nullptr;
         },
         0},
        {"moved out",
         [](auto& a, auto& b) {
             b = std::move(a);
             return nullptr;
         },
         1},
        {"moved out and dropped",
         [](auto& a, auto& b) {
             b = std::move(a);
             b.reset();
             return nullptr;
         },
         0},
        {"move-constructed",
         [](auto& a, auto&) {
             ObjectPtr<GObject> c(std::move(a));
             return nullptr;
         },
         0},
        {"moved onto itself",
         [](auto& a, auto&) {
             auto& same = a;
             a = std::move(same);
             return nullptr;
         },
         1},
        {"released", [](auto& a, auto&) { return a.release(); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Probe probe;
        GObject* handed = nullptr;
        {
            ObjectPtr<GObject> a(probe.object);
            ObjectPtr<GObject> b;
            handed = c.step(a, b);
            EXPECT_EQ(probe.refs(), c.refs_after_step);
        }
        if (handed != nullptr) {
            EXPECT_EQ(probe.refs(), 1U);  // the caller's, untouched by the holders
            g_object_unref(handed);
        }
        EXPECT_TRUE(probe.finalized);
    }
}

TEST(GObjectPtr, OutParameterReplacesWhatWasHeld) {
    ErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "first"));
    GError** slot = error.out();
    EXPECT_EQ(*slot, nullptr);
    g_set_error_literal(slot, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "second");
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->message, "second");
}

}  // namespace
}  // namespace varnex::testing
