#pragma once
// Headless driving of the interface: a Dear ImGui context with a display, a built font atlas
// and frames without a renderer; synthetic input through the toolkit's event queue; fakes for
// the shell's store, dialogs, browser, texture upload and the clock.
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dnq_common/platform/gui/shell.hpp"

namespace dnq_test {

class FakeStore final : public dnq_common::platform::Store {
  public:
    std::optional<std::string> get_string(std::string_view key) const override {
        auto found = values.find(std::string(key));
        if (found == values.end()) return std::nullopt;
        return found->second;
    }
    void set_string(std::string_view key, std::string value) override {
        ++writes;
        values[std::string(key)] = std::move(value);
    }

    std::map<std::string, std::string> values;
    int writes = 0;
};

class FakeDialogs final : public dnq_common::platform::FileDialogs {
  public:
    std::optional<std::filesystem::path> pick_folder(std::string_view title) override {
        ++folder_requests;
        folder_titles.emplace_back(title);
        if (folder_answers.empty()) return std::nullopt;
        auto answer = folder_answers.front();
        folder_answers.pop_front();
        return answer;
    }
    std::optional<std::filesystem::path> save_file(std::string_view title,
                                                   std::string_view suggested_name) override {
        save_requests.emplace_back(std::string(title), std::string(suggested_name));
        if (save_answers.empty()) return std::nullopt;
        auto answer = save_answers.front();
        save_answers.pop_front();
        return answer;
    }

    /// Answers of the next folder dialogs, in order; an empty optional is a cancel.
    std::deque<std::optional<std::filesystem::path>> folder_answers;
    std::deque<std::optional<std::filesystem::path>> save_answers;
    int folder_requests = 0;
    std::vector<std::string> folder_titles;
    std::vector<std::pair<std::string, std::string>> save_requests;
};

class FakeBrowser final : public dnq_common::platform::Browser {
  public:
    std::expected<void, dnq_common::utils::Error> open(std::string_view url) override {
        opened.emplace_back(url);
        return {};
    }
    std::vector<std::string> opened;
};

class FakeTexture final : public dnq_common::platform::Texture {
  public:
    FakeTexture(std::uint32_t w, std::uint32_t h) : width_(w), height_(h) {}
    void* id() const override { return const_cast<FakeTexture*>(this); }
    std::uint32_t width() const override { return width_; }
    std::uint32_t height() const override { return height_; }

  private:
    std::uint32_t width_;
    std::uint32_t height_;
};

class FakeTextureUploader final : public dnq_common::platform::TextureUploader {
  public:
    std::unique_ptr<dnq_common::platform::Texture> upload_gray(
        std::uint32_t width, std::uint32_t height, std::span<const std::uint8_t>) override {
        ++uploads;
        return std::make_unique<FakeTexture>(width, height);
    }
    int uploads = 0;
};

/// A UTC clock that moves only when told.
struct FakeClock {
    std::chrono::system_clock::time_point now =
        std::chrono::sys_days{std::chrono::year{2024} / 6 / 1} + std::chrono::hours{12};
    std::function<std::chrono::system_clock::time_point()> fn() {
        return [this] { return now; };
    }
};

/// One headless toolkit context, current while the harness lives.
class Harness {
  public:
    explicit Harness(ImVec2 display = ImVec2(1024.0F, 768.0F), float delta_time = 1.0F / 60.0F);
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    /// Runs one frame around `body` (between NewFrame and Render).
    void frame(const std::function<void()>& body);
    /// Runs `count` frames of `body`.
    void frames(int count, const std::function<void()>& body);

    // Input, queued for the next frame.
    void mouse_move(ImVec2 pos) { io().AddMousePosEvent(pos.x, pos.y); }
    void mouse_button(bool down) { io().AddMouseButtonEvent(0, down); }
    void key(ImGuiKey key, bool down) { io().AddKeyEvent(key, down); }

    /// Presses and releases `key` with `mods` held, each step one frame of `body`.
    void press_key(ImGuiKey key, ImGuiKeyChord mods, const std::function<void()>& body);
    /// Moves to `pos`, presses and releases the left button, each step one frame of `body`.
    void click(ImVec2 pos, const std::function<void()>& body);
    /// Presses at `from`, drags to `to` and releases, each step one frame of `body`.
    void drag(ImVec2 from, ImVec2 to, const std::function<void()>& body);

    ImGuiIO& io() { return ImGui::GetIO(); }
    ImGuiContext* context() { return context_; }
    /// Seconds of toolkit time so far.
    double time() const { return context_->Time; }

    /// The shell context handed to the application, wired to the fakes.
    dnq_common::platform::ShellContext& shell() { return shell_; }

    FakeStore store;
    FakeDialogs dialogs;
    FakeBrowser browser;
    FakeTextureUploader textures;
    /// Every repaint request, newest last.
    std::vector<std::chrono::milliseconds> repaint_requests;

  private:
    ImGuiContext* context_ = nullptr;
    dnq_common::platform::ShellContext shell_;
};

/// The child window whose item id (in its parent) is `child_id`, or null.
ImGuiWindow* find_child_window(ImGuiID child_id);

// Definitions kept in the header: the test folder builds only *_test.cpp files.

inline Harness::Harness(ImVec2 display, float delta_time) {
    IMGUI_CHECKVERSION();
    context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = display;
    io.DeltaTime = delta_time;
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
    unsigned char* pixels = nullptr;
    int width = 0;
    int height = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);

    shell_.imgui = context_;
    shell_.store = &store;
    shell_.dialogs = &dialogs;
    shell_.browser = &browser;
    shell_.textures = &textures;
    shell_.storage_dir = "/nonexistent/densitra-test-store";
    shell_.request_repaint = [this](std::chrono::milliseconds after) {
        repaint_requests.push_back(after);
    };
}

inline Harness::~Harness() {
    ImGui::DestroyContext(context_);
}

inline void Harness::frame(const std::function<void()>& body) {
    ImGui::SetCurrentContext(context_);
    ImGui::NewFrame();
    body();
    ImGui::Render();
}

inline void Harness::frames(int count, const std::function<void()>& body) {
    for (int i = 0; i < count; ++i) frame(body);
}

inline void Harness::press_key(ImGuiKey pressed, ImGuiKeyChord mods,
                               const std::function<void()>& body) {
    const ImGuiKey modifiers[] = {ImGuiMod_Ctrl, ImGuiMod_Shift, ImGuiMod_Alt, ImGuiMod_Super};
    for (ImGuiKey mod : modifiers) {
        if ((mods & mod) != 0) key(mod, true);
    }
    frame(body);
    key(pressed, true);
    frame(body);
    key(pressed, false);
    frame(body);
    for (ImGuiKey mod : modifiers) {
        if ((mods & mod) != 0) key(mod, false);
    }
    frame(body);
}

inline void Harness::click(ImVec2 pos, const std::function<void()>& body) {
    mouse_move(pos);
    frame(body);
    mouse_button(true);
    frame(body);
    mouse_button(false);
    frame(body);
}

inline void Harness::drag(ImVec2 from, ImVec2 to, const std::function<void()>& body) {
    mouse_move(from);
    frame(body);
    mouse_button(true);
    frame(body);
    mouse_move(to);
    frame(body);
    frame(body);
    mouse_button(false);
    frame(body);
}

inline ImGuiWindow* find_child_window(ImGuiID child_id) {
    for (ImGuiWindow* window : GImGui->Windows) {
        if ((window->Flags & ImGuiWindowFlags_ChildWindow) != 0 && window->ChildId == child_id) {
            return window;
        }
    }
    return nullptr;
}

}  // namespace dnq_test
