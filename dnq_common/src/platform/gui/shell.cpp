// The window shell: one GLFW window with an OpenGL 3.3 core context and Dear ImGui, the event
// loop, the store loaded at start and saved every 30 s and at exit.
#include "dnq_common/platform/gui/shell.hpp"

#define GLFW_INCLUDE_NONE
#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <string>

#include "dnq_common/platform/gui/browser.hpp"
#include "dnq_common/platform/gui/fonts.hpp"
#include "dnq_common/platform/gui/frame_pacer.hpp"
#include "dnq_common/platform/gui/gl_textures.hpp"
#include "dnq_common/platform/gui/gtk_dialogs.hpp"
#include "dnq_common/platform/logging.hpp"
#include "dnq_common/platform/store.hpp"

namespace dnq_common::platform {

namespace {

constexpr std::string_view kTarget = "dnq_common::platform::gui::shell";
// The first save also comes this long after the application is created, not at once.
constexpr auto kAutoSaveInterval = std::chrono::seconds(30);
constexpr int kInitialWidth = 1280;
constexpr int kInitialHeight = 800;

using Clock = std::chrono::steady_clock;

// What wakes the loop: input seen by the callbacks, and the earliest repaint asked for.
struct Wakeups {
    // Set by every input and damage callback and cleared just before a frame is built.
    bool input_seen = false;
    /// The window's pixels were lost or resized: the next frame is drawn even if unchanged.
    bool must_draw = true;
    // Time of the earliest repaint the application asked for; max means none is pending.
    Clock::time_point next_repaint = Clock::time_point::max();
};

// The window's user pointer, set in open to the Wakeups of run_native; the callbacks below reach
// it only through this.
Wakeups& wakeups_of(GLFWwindow* window) {
    return *static_cast<Wakeups*>(glfwGetWindowUserPointer(window));
}

void note_input(GLFWwindow* window) {
    wakeups_of(window).input_seen = true;
}

// Damage also counts as input, so the pacer lets a frame through, and must_draw makes that frame
// reach the screen even when its hash is unchanged.
void note_damage(GLFWwindow* window) {
    wakeups_of(window).input_seen = true;
    wakeups_of(window).must_draw = true;
}

// FNV-1a over everything the renderer would draw: the same value means the same pixels.
std::uint64_t draw_data_hash(const ImDrawData& data) {
    // The 64-bit FNV-1a offset basis; the multiplier in feed is the matching prime.
    std::uint64_t hash = 14695981039346656037ull;
    const auto feed = [&hash](const void* bytes, std::size_t size) {
        const auto* byte = static_cast<const unsigned char*>(bytes);
        for (std::size_t i = 0; i < size; ++i) hash = (hash ^ byte[i]) * 1099511628211ull;
    };
    // The display position, size and scale are hashed too, so the same geometry at a new size
    // still counts as a change.
    feed(&data.DisplayPos, sizeof data.DisplayPos);
    feed(&data.DisplaySize, sizeof data.DisplaySize);
    feed(&data.FramebufferScale, sizeof data.FramebufferScale);
    for (const ImDrawList* list : data.CmdLists) {
        feed(list->VtxBuffer.Data, static_cast<std::size_t>(list->VtxBuffer.size_in_bytes()));
        feed(list->IdxBuffer.Data, static_cast<std::size_t>(list->IdxBuffer.size_in_bytes()));
        for (const ImDrawCmd& command : list->CmdBuffer) {
            feed(&command.ClipRect, sizeof command.ClipRect);
            feed(&command.TextureId, sizeof command.TextureId);
            feed(&command.VtxOffset, sizeof command.VtxOffset);
            feed(&command.IdxOffset, sizeof command.IdxOffset);
            feed(&command.ElemCount, sizeof command.ElemCount);
            // Only whether a user callback is set is hashed, not what it draws.
            const bool has_callback = command.UserCallback != nullptr;
            feed(&has_callback, sizeof has_callback);
        }
    }
    return hash;
}

// Installed before the toolkit's backend, which calls them after its own handling.
void install_input_callbacks(GLFWwindow* window) {
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { note_input(w); });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int) { note_input(w); });
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double, double) { note_input(w); });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int, int, int) { note_input(w); });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double, double) { note_input(w); });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int, int, int, int) { note_input(w); });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int) { note_input(w); });
    // Size, refresh, iconify, maximize and scale changes may leave the pixels stale, so they mark
    // damage rather than plain input.
    glfwSetWindowSizeCallback(window, [](GLFWwindow* w, int, int) { note_damage(w); });
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int, int) { note_damage(w); });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { note_damage(w); });
    glfwSetWindowIconifyCallback(window, [](GLFWwindow* w, int) { note_damage(w); });
    glfwSetWindowMaximizeCallback(window, [](GLFWwindow* w, int) { note_damage(w); });
    glfwSetWindowContentScaleCallback(window, [](GLFWwindow* w, float, float) { note_damage(w); });
}

std::string last_glfw_error() {
    const char* description = nullptr;
    glfwGetError(&description);
    return description != nullptr ? description : "unknown error";
}

// The application writes its state into the store first, then the store is written out; a null app
// writes only what the store already holds. A failed save is logged and the program carries on.
void save_store(App* app, JsonFileStore& store) {
    if (app != nullptr) app->save(store);
    if (auto saved = store.save(); !saved) {
        logging::logger(kTarget).error("Failed to save the stored state: {}",
                                       utils::display(saved.error()));
    }
}

// Owns GLFW, the window and the toolkit context, and takes them down in reverse order.
class Window {
  public:
    // Each part is taken down only if open got that far, so a window whose open failed midway is
    // still cleaned up.
    ~Window() {
        if (backends_ready_) {
            ImGui_ImplOpenGL3_Shutdown();
            ImGui_ImplGlfw_Shutdown();
        }
        if (imgui_ != nullptr) ImGui::DestroyContext(imgui_);
        if (window_ != nullptr) glfwDestroyWindow(window_);
        if (glfw_ready_) glfwTerminate();
    }

    std::expected<void, utils::Error> open(std::string_view title, WindowSize min_size,
                                           Wakeups& wakeups) {
        // Set before glfwInit so errors during start-up are logged too.
        glfwSetErrorCallback([](int code, const char* description) {
            logging::logger(kTarget).warn("GLFW error {}: {}", code, description);
        });
        if (glfwInit() != GLFW_TRUE) {
            return std::unexpected(utils::Error{utils::ErrorKind::Other,
                                                "Failed to initialize GLFW: " + last_glfw_error()});
        }
        glfw_ready_ = true;
        // OpenGL 3.3 core, matching the "#version 330 core" shader version given to the renderer
        // below.
        glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
        glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
        glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
        glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
        const std::string title_text(title);
        window_ =
            glfwCreateWindow(kInitialWidth, kInitialHeight, title_text.c_str(), nullptr, nullptr);
        if (window_ == nullptr) {
            return std::unexpected(utils::Error{
                utils::ErrorKind::Other, "Failed to create the window: " + last_glfw_error()});
        }
        // Before anything else, so the window manager has the limits from the start.
        glfwSetWindowSizeLimits(window_, min_size.width > 0 ? min_size.width : GLFW_DONT_CARE,
                                min_size.height > 0 ? min_size.height : GLFW_DONT_CARE,
                                GLFW_DONT_CARE, GLFW_DONT_CARE);
        // Points the callbacks at the caller's Wakeups, which must outlive the window.
        glfwSetWindowUserPointer(window_, &wakeups);
        glfwMakeContextCurrent(window_);
        // Swaps wait for one vertical refresh, which caps drawing at the display rate.
        glfwSwapInterval(1);
        install_input_callbacks(window_);

        IMGUI_CHECKVERSION();
        imgui_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // Widget memory goes through the store, not through files of the toolkit's own.
        io.IniFilename = nullptr;
        io.LogFilename = nullptr;
        ImGui::StyleColorsDark();
        add_fonts(*io.Fonts);
        // true makes the backend install its own callbacks, chaining to the ones set above.
        if (!ImGui_ImplGlfw_InitForOpenGL(window_, true)) {
            return std::unexpected(utils::Error{utils::ErrorKind::Other,
                                                "Failed to set up the toolkit's window input"});
        }
        if (!ImGui_ImplOpenGL3_Init("#version 330 core")) {
            // backends_ready_ stays false on this path, so the destructor would not shut the GLFW
            // backend down; it is done here.
            ImGui_ImplGlfw_Shutdown();
            return std::unexpected(
                utils::Error{utils::ErrorKind::Other, "Failed to set up the toolkit's renderer"});
        }
        backends_ready_ = true;
        return {};
    }

    GLFWwindow* get() const { return window_; }

    // The toolkit frame and the application's update run every time, so its state moves on; only
    // the drawing and the buffer swap are skipped when nothing visible changed.
    void frame(App& app, ShellContext& context, Wakeups& wakeups) {
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        app.update(context);
        ImGui::Render();
        // The frames the application asks for while nothing happens mostly draw what is on the
        // screen already; skipping those keeps an idle window's CPU use near zero.
        const std::uint64_t hash = draw_data_hash(*ImGui::GetDrawData());
        if (!wakeups.must_draw && hash == last_drawn_hash_) return;
        wakeups.must_draw = false;
        last_drawn_hash_ = hash;
        int width = 0;
        int height = 0;
        glfwGetFramebufferSize(window_, &width, &height);
        glViewport(0, 0, width, height);
        glClearColor(0.1f, 0.1f, 0.1f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window_);
    }

  private:
    bool glfw_ready_ = false;
    GLFWwindow* window_ = nullptr;
    ImGuiContext* imgui_ = nullptr;
    bool backends_ready_ = false;
    // Starts at 0, but the first frame draws anyway because must_draw starts true.
    std::uint64_t last_drawn_hash_ = 0;
};

// Sleeps until input arrives or `deadline` passes, whichever comes first.
void wait_for_events(Clock::time_point deadline) {
    const auto now = Clock::now();
    // A deadline already passed only collects pending events, without blocking.
    if (deadline <= now) {
        glfwPollEvents();
        return;
    }
    // The loop passes the earlier of the next repaint and the next save, so this is at most about
    // 30 s.
    const double seconds = std::chrono::duration<double>(deadline - now).count();
    // GLFW needs a finite timeout; an hour is far beyond any deadline the loop sets.
    glfwWaitEventsTimeout(std::min(seconds, 3600.0));
}

}  // namespace

std::expected<void, utils::Error> run_native(std::string_view title, const AppCreator& creator,
                                             WindowSize min_size) {
    // Declared before the window so it outlives the callbacks that write to it.
    Wakeups wakeups;
    Window window;
    // A failed open returns here; the Window destructor takes down whatever was started.
    if (auto opened = window.open(title, min_size, wakeups); !opened) return opened;

    JsonFileStore store = JsonFileStore::open(storage_dir(title));
    const std::unique_ptr<FileDialogs> dialogs = make_gtk_file_dialogs();
    const std::unique_ptr<Browser> browser = make_system_browser();
    const std::unique_ptr<TextureUploader> textures = make_gl_texture_uploader();

    ShellContext context;
    context.imgui = ImGui::GetCurrentContext();
    context.store = &store;
    context.dialogs = dialogs.get();
    context.browser = browser.get();
    context.textures = textures.get();
    // An empty path when the store has no folder.
    context.storage_dir = store.dir().value_or(std::filesystem::path());
    // Keeps only the earliest request: asking for 500 ms and then 100 ms leaves a repaint 100 ms
    // after the second call.
    context.request_repaint = [&wakeups](std::chrono::milliseconds after) {
        wakeups.next_repaint = std::min(wakeups.next_repaint, Clock::now() + after);
    };

    std::unique_ptr<App> app;
    try {
        // Exceptions from here on, including from the creator, end up in the handler below.
        app = creator(context);
        if (app == nullptr) {
            return std::unexpected(
                utils::Error{utils::ErrorKind::Other, "The application could not be created"});
        }
        auto next_save = Clock::now() + kAutoSaveInterval;
        FramePacer pacer;
        // The application may keep the window open once, to show why before it goes.
        const auto close_confirmed = [&] {
            // Nothing to do until the window was asked to close.
            if (glfwWindowShouldClose(window.get()) == GLFW_FALSE) return false;
            // Input already seen or still queued is drawn through first, so the application sees
            // it before deciding on the close.
            deliver_input_before_close(wakeups.input_seen, *context.imgui, [&] {
                wakeups.input_seen = false;
                window.frame(*app, context, wakeups);
            });
            if (app->on_close_requested()) return true;
            // The close is refused: the flag is cleared and input marked, so the next frame shows
            // what the application draws in answer.
            glfwSetWindowShouldClose(window.get(), GLFW_FALSE);
            wakeups.input_seen = true;
            return false;
        };
        while (!close_confirmed()) {
            // When the pacer allows it, the thread sleeps until an event, the next repaint or the
            // next save; otherwise it only collects pending events.
            if (pacer.may_wait()) {
                wait_for_events(std::min(wakeups.next_repaint, next_save));
            } else {
                glfwPollEvents();
            }
            // Checked again after the events, so a close arriving in this wake-up is handled
            // before any save or frame.
            if (close_confirmed()) break;

            const auto now = Clock::now();
            // Measured from when the save ran, so a late save pushes the next one back.
            if (now >= next_save) {
                save_store(app.get(), store);
                next_save = now + kAutoSaveInterval;
            }
            const bool repaint_due = now >= wakeups.next_repaint;
            // No frame this time; the loop goes back to waiting.
            if (!pacer.should_draw(wakeups.input_seen, repaint_due)) continue;

            wakeups.input_seen = false;
            // A pending repaint that is not yet due is kept.
            if (repaint_due) wakeups.next_repaint = Clock::time_point::max();
            window.frame(*app, context, wakeups);
            // Input the toolkit has not handed out yet keeps further frames coming.
            pacer.after_frame(toolkit_holds_queued_input(*context.imgui));
        }
    } catch (const std::exception& error) {
        // Whatever the last frames stored is still written; the application is not asked again.
        logging::logger(kTarget).error("The application failed: {}", error.what());
        save_store(nullptr, store);
        // Released before the Window, while the drawing context still exists.
        app.reset();
        return std::unexpected(utils::Error{
            utils::ErrorKind::Other, std::string("The application failed: ") + error.what()});
    }

    // The final save, at a normal close.
    save_store(app.get(), store);
    // Textures the application holds are released while the drawing context still exists.
    app.reset();
    return {};
}

}  // namespace dnq_common::platform
