// The window as a screen reader meets it: the program's window in a process
// of its own under Xvfb, read and driven through the accessibility bus
// (AT-SPI) by this process, as an assistive technology would.
#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/ui/a11y_session.h"

namespace qv::test {
namespace {

using std::chrono::milliseconds;

// Bounds on waiting for the other process, not timings under test.
constexpr milliseconds kAppearMs{20000};
// Bound on a change the window makes in answer to a command or an action.
constexpr milliseconds kEventMs{10000};
// Grace for the window to exit once its input is closed.
constexpr milliseconds kLeaveMs{5000};

// The exact texts, newlines included, that FindNamed compares with the name of the result box's
// label.
const char kSuccessText[] = "Update and Verify OK!\nCheckSum:0x003B3009\nRelease:0x0115";
const char kGuardText[] = "Device version is higher than File version\nCan't be Updated!";

// The one session of this run, and whether its accessibility bus answers.
class A11yEnvironment final : public ::testing::Environment {
public:
    // gtest runs this once, before the first test.
    void SetUp() override {
        session = std::make_unique<A11ySession>();
        // The session's own reason stands, and SkipReason prefers it; libatspi is then never
        // started.
        if (!session->SkipReason().empty()) return;
        // libatspi finds the bus through this process's own environment.
        for (const std::string& var : session->Environment()) {
            // Only these two variables are copied into this process. rfind(name, 0) == 0 tests the
            // prefix: "DISPLAY=:1" becomes setenv("DISPLAY", ":1").
            for (const char* name : {"DISPLAY=", "DBUS_SESSION_BUS_ADDRESS="}) {
                if (var.rfind(name, 0) == 0) {
                    setenv(std::string(name, std::strlen(name) - 1).c_str(),
                           var.c_str() + std::strlen(name), 1);
                }
            }
        }
        // A negative result is taken as libatspi failing to start.
        if (atspi_init() < 0) {
            skipReason = "libatspi did not start";
            return;
        }
        // The first call asks the session bus for the accessibility bus, whose
        // launcher (at-spi2-core) it starts.
        AtspiAccessible* desktop = atspi_get_desktop(0);
        GError* error = nullptr;
        atspi_accessible_get_child_count(desktop, &error);
        if (error != nullptr) {
            skipReason =
                std::string("no accessibility bus (package at-spi2-core): ") + error->message;
            g_error_free(error);
        }
        // The desktop reference is released whether or not the call failed.
        g_object_unref(desktop);
    }
    // Stops the window's servers once every test has run.
    void TearDown() override { session.reset(); }

    // The session's reason first, then libatspi's; empty means the tests may run. Before SetUp,
    // with no session, only skipReason counts.
    const std::string& SkipReason() const {
        return session && !session->SkipReason().empty() ? session->SkipReason() : skipReason;
    }

    std::unique_ptr<A11ySession> session;
    std::string skipReason;
};

// Registered during static initialization; gtest takes ownership and runs SetUp before the first
// test, and g_env keeps a typed pointer for the fixture.
A11yEnvironment* const g_env =
    static_cast<A11yEnvironment*>(::testing::AddGlobalTestEnvironment(new A11yEnvironment));

// An owned reference to an accessible object of the other process.
struct Unref {
    // Each Node holds one reference, released when the Node is destroyed.
    void operator()(AtspiAccessible* a) const { g_object_unref(a); }
};
using Node = std::unique_ptr<AtspiAccessible, Unref>;

// Takes ownership of a string from libatspi and frees it; null becomes the empty string.
std::string Take(gchar* text) {
    std::string s = text != nullptr ? text : "";
    g_free(text);
    return s;
}

// Errors are ignored, so an object that cannot be asked has the empty name.
std::string Name(AtspiAccessible* a) {
    return Take(atspi_accessible_get_name(a, nullptr));
}

AtspiRole Role(AtspiAccessible* a) {
    return atspi_accessible_get_role(a, nullptr);
}

std::string RoleName(AtspiAccessible* a) {
    return Take(atspi_accessible_get_role_name(a, nullptr));
}

// The state set is released after the lookup; a missing set reads as the state being absent.
bool HasState(AtspiAccessible* a, AtspiStateType state) {
    AtspiStateSet* set = atspi_accessible_get_state_set(a);
    const bool has = set != nullptr && atspi_state_set_contains(set, state);
    if (set != nullptr) g_object_unref(set);
    return has;
}

// A count of zero or less gives no children, and a null child is skipped.
std::vector<Node> Children(AtspiAccessible* a) {
    std::vector<Node> children;
    const int n = atspi_accessible_get_child_count(a, nullptr);
    for (int i = 0; i < n; ++i) {
        if (AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, nullptr)) {
            children.emplace_back(c);
        }
    }
    return children;
}

// The first object below `root` (itself included) that `match` takes.
Node Find(AtspiAccessible* root, const std::function<bool(AtspiAccessible*)>& match) {
    // Depth-first, parent before children. The root gets a new reference because the caller owns
    // the result and still owns `root`. Each visit costs calls to the other process.
    if (match(root)) return Node(static_cast<AtspiAccessible*>(g_object_ref(root)));
    for (Node& child : Children(root)) {
        // The first match in child order wins; the other children are released with the vector.
        if (Node found = Find(child.get(), match)) return found;
    }
    return nullptr;
}

Node FindNamed(AtspiAccessible* root, AtspiRole role, const std::string& name) {
    return Find(root, [&](AtspiAccessible* a) { return Role(a) == role && Name(a) == name; });
}

std::string Text(AtspiAccessible* a) {
    AtspiText* text = atspi_accessible_get_text_iface(a);
    // A text that can never match, so a comparison fails with a readable value.
    if (text == nullptr) return "<no text interface>";
    std::string s = Take(atspi_text_get_text(text, 0, -1, nullptr));
    g_object_unref(text);
    return s;
}

// The names of the objects that label `a`.
std::vector<std::string> LabelledBy(AtspiAccessible* a) {
    std::vector<std::string> labels;
    GArray* relations = atspi_accessible_get_relation_set(a, nullptr);
    if (relations == nullptr) return labels;
    for (guint i = 0; i < relations->len; ++i) {
        // Each relation is released here; the array itself is freed after the loop.
        AtspiRelation* r = g_array_index(relations, AtspiRelation*, i);
        if (atspi_relation_get_relation_type(r) == ATSPI_RELATION_LABELLED_BY) {
            for (gint t = 0; t < atspi_relation_get_n_targets(r); ++t) {
                // The Node takes the target's reference and releases it once the name is read.
                Node target(atspi_relation_get_target(r, t));
                labels.push_back(Name(target.get()));
            }
        }
        g_object_unref(r);
    }
    g_array_free(relations, TRUE);
    return labels;
}

// Runs the action called `name` (the toolkit's "Press" for a button).
bool DoAction(AtspiAccessible* a, const std::string& name) {
    // False when the object has no action interface or no action of that name; otherwise whether
    // the action was performed.
    AtspiAction* action = atspi_accessible_get_action_iface(a);
    if (action == nullptr) return false;
    bool done = false;
    for (gint i = 0; i < atspi_action_get_n_actions(action, nullptr) && !done; ++i) {
        std::string actionName = Take(atspi_action_get_action_name(action, i, nullptr));
        // Lower case, so "Press" matches "press".
        for (char& c : actionName) c = static_cast<char>(std::tolower(c));
        if (actionName == name) done = atspi_action_do_action(action, i, nullptr);
    }
    g_object_unref(action);
    return done;
}

// Lets the bus deliver what is due, until `done` holds or `timeout` passed.
bool SpinUntil(const std::function<bool()>& done, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        // Runs all pending main-context work without blocking; this is where libatspi hands events
        // to listeners. `done` is checked at least once, even with a zero timeout.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
}

// Events of one kind, as a screen reader registers for them.
class EventLog {
public:
    struct Event {
        std::string type;
        std::string sourceName;
        AtspiRole sourceRole;
        int detail1;
        std::string text;  // what a text event carries
    };

    // Events reach OnEvent only while the main context runs, as in SpinUntil. `this` is the
    // callback's data, so the log must outlive its registration.
    explicit EventLog(const char* kind) : m_kind(kind) {
        m_listener = atspi_event_listener_new(&EventLog::OnEvent, this, nullptr);
        atspi_event_listener_register(m_listener, kind, nullptr);
    }
    // Deregistered before the listener is released, so no event reaches a destroyed log. m_kind is
    // kept as a pointer, so `kind` must outlive the log.
    ~EventLog() {
        atspi_event_listener_deregister(m_listener, m_kind, nullptr);
        g_object_unref(m_listener);
    }
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    bool Saw(const std::function<bool(const Event&)>& match) const {
        for (const Event& e : events) {
            if (match(e)) return true;
        }
        return false;
    }
    std::string Dump() const {
        std::string s;
        for (const Event& e : events) {
            s += e.type + " on " + e.sourceName + " [" + e.text + "] " + std::to_string(e.detail1) +
                 "\n";
        }
        return s;
    }

    std::vector<Event> events;

private:
    static void OnEvent(AtspiEvent* event, void* self) {
        Event e{event->type != nullptr ? event->type : "", Name(event->source), Role(event->source),
                event->detail1, ""};
        if (G_VALUE_HOLDS_STRING(&event->any_data)) {
            const gchar* s = g_value_get_string(&event->any_data);
            e.text = s != nullptr ? s : "";
        }
        static_cast<EventLog*>(self)->events.push_back(e);
        // The callback owns the event and frees it.
        g_boxed_free(ATSPI_TYPE_EVENT, event);
    }

    const char* m_kind;
    AtspiEventListener* m_listener = nullptr;
};

class WindowA11y : public ::testing::Test {
protected:
    void SetUp() override {
        // Every case is skipped with the session's or libatspi's reason.
        if (!g_env->SkipReason().empty()) GTEST_SKIP() << g_env->SkipReason();
        std::vector<std::string> extra = {
            "QT_QPA_PLATFORM=xcb",
            // Whether or not a screen reader has said it runs.
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1",
        };
        // Environment puts this entry in place of the inherited ASAN_OPTIONS.
        if (const char* asan = std::getenv("ASAN_OPTIONS")) {
            // libxkbcommon-x11 (the xcb platform's keymap) hands strndup a
            // buffer with no terminator within the length it gives, which
            // is allowed but fails AddressSanitizer's strict string check.
            extra.push_back(std::string("ASAN_OPTIONS=") + asan + ":strict_string_checks=0");
        }
        // QV_A11Y_WINDOW, a definition from the build, is the program path posix_spawn runs.
        ASSERT_TRUE(m_window.Start({QV_A11Y_WINDOW}, g_env->session->Environment(extra)));
        // Ready once the application with the window's pid shows a dialog named "Quorvel Update"
        // that holds a push button. Each round searches again, since the tree fills in gradually.
        ASSERT_TRUE(SpinUntil(
            [&] {
                // Reassigned each round, which drops the previous round's references.
                app = FindApp();
                if (app) window = FindNamed(app.get(), ATSPI_ROLE_DIALOG, "Quorvel Update");
                return window != nullptr && Find(window.get(), [](AtspiAccessible* a) {
                                                return Role(a) == ATSPI_ROLE_PUSH_BUTTON;
                                            }) != nullptr;
            },
            kAppearMs))
            << "the window never appeared on the accessibility bus";
        // Every read goes to the window, never to a copy of an earlier state.
        atspi_accessible_set_cache_mask(app.get(), ATSPI_CACHE_NONE);
    }

    void TearDown() override {
        // References are released before the window exits.
        window.reset();
        app.reset();
        // The end of its input closes the window; a sanitizer's report at
        // exit shows in its status.
        if (m_window.Running()) {
            // Finish gives -1 when the window had to be killed, which fails this expectation.
            EXPECT_EQ(m_window.Finish(kLeaveMs), 0);
        }
    }

    // The application is matched among the desktop's children by process id.
    Node FindApp() {
        for (Node& a : Children(atspi_get_desktop(0))) {
            if (atspi_accessible_get_process_id(a.get(), nullptr) ==
                static_cast<guint>(m_window.Pid())) {
                // Moves out of the vector; the other children are released with it.
                return std::move(a);
            }
        }
        return nullptr;
    }

    Node Control(AtspiRole role, const std::string& name) {
        return FindNamed(window.get(), role, name);
    }

    // The lines go to the window's stdin; each command must end with a newline.
    bool Command(const std::string& lines) { return m_window.Write(lines); }

    // A fresh window, for the next case of a table.
    void Restart() {
        // TearDown closes and reaps the current window; SetUp starts a new one and waits until it
        // appears.
        TearDown();
        SetUp();
    }

    // Enabled may lag the command that caused it.
    bool WaitUntilEnabled(AtspiAccessible* a) {
        return SpinUntil([&] { return HasState(a, ATSPI_STATE_ENABLED); }, kEventMs);
    }

    Node app;
    Node window;

private:
    ChildProcess m_window;
};

TEST_F(WindowA11y, EveryControlIsNamedAfterItsLabelAndReachableByKeyboard) {
    struct Field {
        const char* name;
        const char* label;
        const char* text;
    };
    // Device and Device Version start empty; File Version shows the carried release from the
    // start.
    const Field fields[] = {
        {"Device", "Device:", ""},
        {"Device Version", "Device Version:", ""},
        {"File Version", "File Version:", "V1.15"},
    };
    for (const Field& f : fields) {
        SCOPED_TRACE(f.name);
        Node field = Find(window.get(), [&](AtspiAccessible* a) { return Name(a) == f.name; });
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(Role(field.get()), ATSPI_ROLE_TEXT) << RoleName(field.get());
        // Exactly one label, the expected one.
        EXPECT_EQ(LabelledBy(field.get()), std::vector<std::string>{f.label});
        EXPECT_EQ(Text(field.get()), f.text);
        EXPECT_TRUE(HasState(field.get(), ATSPI_STATE_READ_ONLY));
        EXPECT_TRUE(HasState(field.get(), ATSPI_STATE_FOCUSABLE));
    }

    Node bar =
        Find(window.get(), [](AtspiAccessible* a) { return Role(a) == ATSPI_ROLE_PROGRESS_BAR; });
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(Name(bar.get()), "Update Progress");
    AtspiValue* value = atspi_accessible_get_value_iface(bar.get());
    ASSERT_NE(value, nullptr);
    // The bar starts at 0 on a scale from 0 to 100.
    EXPECT_EQ(atspi_value_get_current_value(value, nullptr), 0.0);
    EXPECT_EQ(atspi_value_get_minimum_value(value, nullptr), 0.0);
    EXPECT_EQ(atspi_value_get_maximum_value(value, nullptr), 100.0);
    g_object_unref(value);

    Node update = Control(ATSPI_ROLE_PUSH_BUTTON, "Update");
    ASSERT_NE(update, nullptr);
    // Update stays disabled until a unit is plugged in, yet remains focusable, so keyboard users
    // still reach it.
    EXPECT_FALSE(HasState(update.get(), ATSPI_STATE_ENABLED));
    EXPECT_FALSE(HasState(update.get(), ATSPI_STATE_SENSITIVE));
    EXPECT_TRUE(HasState(update.get(), ATSPI_STATE_FOCUSABLE));
}

TEST_F(WindowA11y, EveryChangeOfTheDeviceFieldIsAnnouncedAndUpdateFollowsIt) {
    struct Step {
        const char* commands;
        const char* event;  // on the Device field
        const char* text;   // the event's
        bool updateEnabled;
    };
    // Steps run in order on one window: plugging in a known unit inserts its name and enables
    // Update; unplugging deletes that text and disables it; plugging in an unknown type shows
    // "Unknown device !" and leaves Update disabled.
    const Step steps[] = {
        {"plug\n", "object:text-changed:insert", "Quorvel Update", true},
        {"unplug\n", "object:text-changed:delete", "Quorvel Update", false},
        {"type 002D\nplug\n", "object:text-changed:insert", "Unknown device !", false},
    };
    Node device = Control(ATSPI_ROLE_TEXT, "Device");
    Node update = Control(ATSPI_ROLE_PUSH_BUTTON, "Update");
    ASSERT_NE(device, nullptr);
    ASSERT_NE(update, nullptr);
    // The previous step's state: a state-change event is awaited only when a step changes it, as
    // the first two steps do and the third does not.
    bool wasEnabled = false;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.commands);
        // New logs for each step, made before its command, so only that step's events are
        // recorded.
        EventLog text("object:text-changed");
        EventLog states("object:state-changed");
        ASSERT_TRUE(Command(step.commands));
        EXPECT_TRUE(SpinUntil(
            [&] {
                return text.Saw([&](const EventLog::Event& e) {
                    return e.type == step.event && e.sourceName == "Device" && e.text == step.text;
                });
            },
            kEventMs))
            << text.Dump();
        if (step.updateEnabled != wasEnabled) {
            EXPECT_TRUE(SpinUntil(
                [&] {
                    return states.Saw([&](const EventLog::Event& e) {
                        return e.type == "object:state-changed:enabled" &&
                               e.sourceName == "Update" && e.detail1 == int(step.updateEnabled);
                    });
                },
                kEventMs))
                << states.Dump();
        }
        // Checked after the events arrived, so the state read is the new one.
        EXPECT_EQ(HasState(update.get(), ATSPI_STATE_ENABLED), step.updateEnabled);
        EXPECT_EQ(HasState(update.get(), ATSPI_STATE_SENSITIVE), step.updateEnabled);
        wasEnabled = step.updateEnabled;
    }
}

TEST_F(WindowA11y, UpdatePressedThroughItsActionEndsInAResultBoxThatSaysWhatHappened) {
    struct Case {
        const char* unitVersion;
        const char* caption;
        const char* text;
        const char* versionAfter;
    };
    // A unit at 0110, below the file's 1.15, is updated and then reports V1.15; one at 0116 is
    // refused by the version guard and keeps V1.16.
    const Case cases[] = {
        {"0110", "OK", kSuccessText, "V1.15"},
        {"0116", "Error", kGuardText, "V1.16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caption);
        // Each case after the first gets a new window, so no state carries over from the earlier
        // case.
        if (&c != &cases[0]) Restart();
        Node update = Control(ATSPI_ROLE_PUSH_BUTTON, "Update");
        ASSERT_NE(update, nullptr);
        // The unit's version is set before it is plugged in.
        ASSERT_TRUE(Command(std::string("version ") + c.unitVersion + "\nplug\n"));
        // Pressed only once enabled, since a disabled button does nothing.
        ASSERT_TRUE(WaitUntilEnabled(update.get()));
        ASSERT_TRUE(DoAction(update.get(), "press"));

        // Its caption names it, its role makes it an alert, and its text is
        // the label inside it.
        Node box;
        ASSERT_TRUE(SpinUntil(
            [&] {
                box = FindNamed(app.get(), ATSPI_ROLE_ALERT, c.caption);
                return box != nullptr;
            },
            kEventMs))
            << "no alert named " << c.caption;
        // The label is matched by its name, which is its text.
        EXPECT_NE(FindNamed(box.get(), ATSPI_ROLE_LABEL, c.text), nullptr);

        Node ok = FindNamed(box.get(), ATSPI_ROLE_PUSH_BUTTON, "OK");
        ASSERT_NE(ok, nullptr);
        // Pressing OK closes the box; the wait ends once no alert with that caption remains.
        ASSERT_TRUE(DoAction(ok.get(), "press"));
        EXPECT_TRUE(
            SpinUntil([&] { return FindNamed(app.get(), ATSPI_ROLE_ALERT, c.caption) == nullptr; },
                      kEventMs));
        // After the box closes, Device Version shows the unit's version at the end of the run.
        EXPECT_EQ(Text(Control(ATSPI_ROLE_TEXT, "Device Version").get()), c.versionAfter);
    }
}

}  // namespace
}  // namespace qv::test
