/*
 * Tests AppDelegate against recording subclasses of the platform view, view controller, window and
 * screen, which reach it through the Platform callbacks it is built with. Each recording object
 * appends a line to one shared Journal before forwarding to its base class, so a test can compare
 * the exact order of the launch steps. The fixture also captures the arguments passed to the
 * root-view and sign-in callbacks, and it lets a test choose the sign-in answer.
 */
#include "host/AppDelegate.h"

#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/ui/View.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

#include <gtest/gtest.h>

using namespace quenlet;

namespace {

// Platform stand-ins that write what is done to them, in order, into one journal.
struct Journal {
    // Entries are kept in call order, and the tests compare the whole vector, so any extra,
    // missing or reordered step fails.
    std::vector<std::string> entries;
    void add(std::string entry) { entries.push_back(std::move(entry)); }
};

class RecordingView : public View {
public:
    explicit RecordingView(Journal& journal) : journal_(journal) {}
    void setBackgroundColor(const Color& color) override {
        // Each component goes through std::to_string, so white is written as 1.000000 four times.
        journal_.add("root view background " + std::to_string(color.red()) + "," + std::to_string(color.green()) + "," +
                     std::to_string(color.blue()) + "," + std::to_string(color.alpha()));
        // Forwarding keeps the base behaviour, which the launch test reads back through
        // backgroundColor().
        View::setBackgroundColor(color);
    }

private:
    // Each recording object holds a reference into the fixture's Journal, so the fixture must
    // outlive it. In each test the delegate is declared after the fixture and is destroyed first,
    // and the fixture's own rootView member is destroyed before its journal.
    Journal& journal_;
};

class RecordingViewController : public ViewController {
public:
    explicit RecordingViewController(Journal& journal) : journal_(journal) {}
    void setView(std::shared_ptr<View> view) override {
        journal_.add("view controller view set");
        ViewController::setView(std::move(view));
    }

private:
    Journal& journal_;
};

class RecordingWindow : public Window {
public:
    RecordingWindow(const Rect& frame, Journal& journal) : Window(frame), journal_(journal) {}
    void setRootViewController(std::shared_ptr<ViewController> controller) override {
        journal_.add("window root view controller set");
        Window::setRootViewController(std::move(controller));
    }
    void makeKeyAndVisible() override {
        journal_.add("window key and visible");
        Window::makeKeyAndVisible();
    }

private:
    Journal& journal_;
};

class RecordingScreen : public Screen {
public:
    // These fixed 320 by 480 bounds are what the launch test expects as the window frame.
    explicit RecordingScreen(Journal& journal) : Screen(Rect{0, 0, 320, 480}), journal_(journal) {}
    Rect bounds() const override {
        // Logging works from a const method because journal_ is a reference, not a member value.
        journal_.add("screen bounds read");
        return Screen::bounds();
    }

private:
    Journal& journal_;
};

struct Fixture {
    Journal journal;
    std::shared_ptr<RecordingView> rootView;
    // Starts as a marker Value rather than nullopt, so a test can tell that the callback really
    // passed nullopt rather than never being called.
    std::optional<Value> rootViewProps = Value("unset");
    std::optional<Value> rootViewOptions = Value("unset");
    std::string rootViewURL, rootViewModule;
    // This is the value each signInHandleURL call returns.
    bool signInAnswer = false;
    std::vector<std::string> signInCalls;

    AppDelegate::Platform platform() {
        AppDelegate::Platform p;
        // The lambdas capture this, so the returned Platform must not be used after the fixture is
        // gone.
        p.bundleURL = [this] {
            journal.add("bundle URL asked");
            return std::string("file:///bundles/main.jsbundle");
        };
        p.makeRootView = [this](const std::string& url, const std::string& module, const std::optional<Value>& props,
                                const std::optional<Value>& options) -> std::shared_ptr<View> {
            journal.add("root view created");
            rootViewURL = url;
            rootViewModule = module;
            rootViewProps = props;
            rootViewOptions = options;
            // The view is kept so the test can check that the window's root controller shows this
            // very object.
            rootView = std::make_shared<RecordingView>(journal);
            return rootView;
        };
        // Creating the screen is not journaled; only reading its bounds is.
        p.mainScreen = [this] { return std::make_shared<RecordingScreen>(journal); };
        p.makeWindow = [this](const Rect& frame) {
            journal.add("window created");
            return std::make_shared<RecordingWindow>(frame, journal);
        };
        p.makeViewController = [this] {
            journal.add("view controller created");
            return std::make_shared<RecordingViewController>(journal);
        };
        p.signInHandleURL = [this](Application&, const std::string& url, const std::optional<std::string>& source,
                                   const std::optional<Value>& annotation) {
            signInCalls.push_back(url + "|" + source.value_or("<none>") + "|" +
                                  (annotation ? annotation->dump() : "<none>"));
            return signInAnswer;
        };
        return p;
    }
};

}  // namespace

TEST(AppDelegate, LaunchDoesItsEightStepsInOrder) {
    Fixture f;
    AppDelegate delegate(f.platform());
    // window() is null until the launch form of application() has run.
    EXPECT_EQ(delegate.window(), nullptr) << "no window before launching has finished";

    // This is the launch overload, with no launch options, and it must report success.
    EXPECT_TRUE(delegate.application(Application::shared(), std::nullopt));

    const std::vector<std::string> expected = {
        "bundle URL asked",
        "root view created",
        "root view background 1.000000,1.000000,1.000000,1.000000",
        "screen bounds read",
        "window created",
        "view controller created",
        "view controller view set",
        "window root view controller set",
        "window key and visible",
    };
    EXPECT_EQ(f.journal.entries, expected);
    EXPECT_EQ(f.rootViewURL, "file:///bundles/main.jsbundle");
    EXPECT_EQ(f.rootViewModule, "Quenlet");
    // nullopt is expected here, not an empty Value.
    EXPECT_EQ(f.rootViewProps, std::nullopt) << "no initial properties: none, not an empty dictionary";
    EXPECT_EQ(f.rootViewOptions, std::nullopt);
    EXPECT_TRUE(f.signInCalls.empty()) << "launch does not call the sign-in client";

    ASSERT_TRUE(delegate.window());
    EXPECT_EQ(delegate.window()->frame(), (Rect{0, 0, 320, 480}));
    EXPECT_TRUE(delegate.window()->isVisible());
    EXPECT_TRUE(delegate.window()->isKeyWindow());
    // Compares shared_ptr identity: the controller must hold the view that makeRootView returned.
    EXPECT_EQ(delegate.window()->rootViewController()->view(), f.rootView);
    EXPECT_EQ(f.rootView->backgroundColor(), Color(1, 1, 1, 1));
}

TEST(AppDelegate, LaunchOptionsReachTheRootViewUnchanged) {
    Fixture f;
    AppDelegate delegate(f.platform());
    // The options are a JSON-like Value that must reach makeRootView equal to what was given,
    // without being passed to the sign-in client.
    const Value options = {{"url", "quenlet-signin://callback?code=1"}, {"sourceApplication", "org.example.mail"}};
    EXPECT_TRUE(delegate.application(Application::shared(), options));
    EXPECT_EQ(f.rootViewOptions, options);
    EXPECT_TRUE(f.signInCalls.empty());
}

TEST(AppDelegate, OpenedURLsGetExactlyTheSignInClientsAnswer) {
    // Both answers are tried, so a delegate that returned a constant would fail one of the two
    // runs.
    for (const bool answer : {true, false}) {
        Fixture f;
        f.signInAnswer = answer;
        AppDelegate delegate(f.platform());
        EXPECT_EQ(delegate.application(Application::shared(), "scheme://host/path", std::string("org.example.app"),
                                       Value{{"k", 1}}),
                  answer);
        EXPECT_EQ(delegate.application(Application::shared(), "other:thing", std::nullopt, std::nullopt), answer);
        EXPECT_EQ(f.signInCalls, (std::vector<std::string>{"scheme://host/path|org.example.app|{\"k\":1}",
                                                           "other:thing|<none>|<none>"}));
        // An empty journal shows that opening a URL builds no view, window or controller.
        EXPECT_TRUE(f.journal.entries.empty()) << "URL opening touches nothing else";
    }
}
