// Starts the built program the way a user would: on a virtual X display (Xvfb) with a private
// home, store folder and temporary folder, and without any display.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dnq_common/models/app_stats.hpp"
#include "dnq_common/models/experiment.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using dnq_test::read_file;
using TempDir = dnq_test::TempFolder;

const fs::path kProgram = DNQ_DENSITRA_PATH;
const fs::path kArtifacts = DNQ_GUI_ARTIFACTS_DIR;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::optional<fs::path> find_in_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::istringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / program;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// The environment of a started program: PATH and the sanitizer settings of this process, and
// `extra` ("NAME=value"). Nothing else is inherited, so DISPLAY is set only when given.
std::vector<std::string> environment(std::vector<std::string> extra, bool check_leaks = true) {
    std::string asan_options = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    if (!check_leaks) asan_options += asan_options.empty() ? "detect_leaks=0" : ":detect_leaks=0";
    if (!asan_options.empty()) extra.push_back("ASAN_OPTIONS=" + asan_options);
    for (const char* name : {"PATH", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) extra.push_back(std::string(name) + "=" + value);
    }
    return extra;
}

// Starts `argv` with `env`, its output and errors going to files; `close_in_child` is closed in
// the child (descriptors without close-on-exec are inherited).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const fs::path& out, const fs::path& err, int close_in_child = -1) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (close_in_child >= 0) posix_spawn_file_actions_addclose(&actions, close_in_child);
    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return error == 0 ? pid : -1;
}

// The exit status once the child has ended within `timeout`; otherwise it is killed.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
}

bool still_running(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// An Xvfb server on a display number of its own choosing, stopped when dropped.
class VirtualDisplay {
  public:
    VirtualDisplay(const fs::path& xvfb, const fs::path& log_dir,
                   const std::string& screen = "1280x800x24") {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) return;
        // Xvfb writes the display number it took to the descriptor once it accepts clients.
        pid_ = spawn({xvfb.string(), "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0",
                      screen, "-nolisten", "tcp"},
                     environment({}), log_dir / "xvfb.out", log_dir / "xvfb.err", pipe_fds[0]);
        ::close(pipe_fds[1]);
        std::string number;
        pollfd ready{pipe_fds[0], POLLIN, 0};
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            if (::poll(&ready, 1, 100) <= 0) continue;
            char c = 0;
            if (::read(pipe_fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(pipe_fds[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~VirtualDisplay() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            wait_for_exit(pid_, 10s);
        }
    }
    const std::string& name() const { return name_; }

  private:
    pid_t pid_ = -1;
    std::string name_;
};

int ignore_x_errors(Display*, XErrorEvent*) {
    return 0;
}

std::optional<Window> find_window(Display* display, Window window, const std::string& name) {
    char* window_name = nullptr;
    if (XFetchName(display, window, &window_name) != 0 && window_name != nullptr) {
        const bool match = name == window_name;
        XFree(window_name);
        if (match) return window;
    }
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count) == 0) return std::nullopt;
    std::optional<Window> found;
    for (unsigned int i = 0; i < count && !found; ++i) {
        found = find_window(display, children[i], name);
    }
    if (children != nullptr) XFree(children);
    return found;
}

bool is_viewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) != 0 &&
           attributes.map_state == IsViewable;
}

// The program's window once it is shown, waiting up to 30 s while the program runs.
std::optional<Window> wait_for_window(Display* display, pid_t pid) {
    std::optional<Window> window;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline && still_running(pid);
         std::this_thread::sleep_for(50ms)) {
        window = find_window(display, DefaultRootWindow(display), "Densitra");
        if (window && is_viewable(display, *window)) break;
    }
    return window;
}

// The pixel at the window's centre as 0xRRGGBB.
unsigned long centre_pixel(Display* display, Window window) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display, window, &attributes) == 0) return 0;
    XImage* image = XGetImage(display, window, attributes.width / 2, attributes.height / 2, 1, 1,
                              AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
    XDestroyImage(image);
    return pixel;
}

// Writes `rgb` (width x height pixels of 3 bytes, row-major) as an 8-bit RGB PNG.
bool write_png(const fs::path& path, int width, int height, const std::vector<png_byte>& rgb) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    bool written = false;
    if (file != nullptr && png != nullptr && info != nullptr && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < height; ++y) {
            png_write_row(png, rgb.data() + static_cast<std::size_t>(y) * width * 3);
        }
        png_write_end(png, nullptr);
        written = true;
    }
    png_destroy_write_struct(&png, &info);
    if (file != nullptr) std::fclose(file);
    return written;
}

// Writes the whole screen as a PNG.
bool write_screenshot(Display* display, const fs::path& path) {
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    XGetWindowAttributes(display, root, &attributes);
    XImage* image =
        XGetImage(display, root, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    std::vector<png_byte> rgb(static_cast<std::size_t>(attributes.width) * attributes.height * 3);
    std::size_t at = 0;
    for (int y = 0; y < attributes.height; ++y) {
        for (int x = 0; x < attributes.width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            rgb[at++] = static_cast<png_byte>((pixel >> 16) & 0xFF);
            rgb[at++] = static_cast<png_byte>((pixel >> 8) & 0xFF);
            rgb[at++] = static_cast<png_byte>(pixel & 0xFF);
        }
    }
    XDestroyImage(image);
    return write_png(path, attributes.width, attributes.height, rgb);
}

// A small blot: light background with one dark horizontal band across `lanes` lanes.
std::vector<png_byte> blot_pixels(int width, int height, int lanes) {
    std::vector<png_byte> rgb(static_cast<std::size_t>(width) * height * 3, 230);
    const int lane_width = width / (2 * lanes + 1);
    for (int lane = 0; lane < lanes; ++lane) {
        const int x0 = (2 * lane + 1) * lane_width;
        for (int y = height / 3; y < height / 2; ++y) {
            for (int x = x0; x < x0 + lane_width; ++x) {
                for (int c = 0; c < 3; ++c)
                    rgb[(static_cast<std::size_t>(y) * width + x) * 3 + c] = 40;
            }
        }
    }
    return rgb;
}

std::optional<fs::path> find_experiment_file(const fs::path& workspace) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(workspace, error)) {
        if (entry.path().extension() == ".dnq") return entry.path();
    }
    return std::nullopt;
}

int current_utc_year() {
    const auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    return static_cast<int>(std::chrono::year_month_day(days).year());
}

// What a window manager sends when the user clicks the close button: WM_DELETE_WINDOW.
void request_close(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
}

std::string banner_line_3(const fs::path& temp_dir) {
    return "INFO [app] Logging to file: Some(LogFileInfo { dir: \"" + temp_dir.string() +
           "\", name: \"densitra\" })";
}

// A run's private folders: HOME, the store's XDG_DATA_HOME and the TMPDIR the log goes to.
struct RunFolders {
    TempDir root;
    fs::path home = root.path() / "home";
    fs::path data = root.path() / "data";
    fs::path temp = root.path() / "tmp";

    RunFolders() {
        fs::create_directories(home);
        fs::create_directories(data);
        fs::create_directories(temp);
    }
    std::vector<std::string> env() const {
        return {"HOME=" + home.string(), "XDG_DATA_HOME=" + data.string(),
                "TMPDIR=" + temp.string()};
    }
    fs::path store_dir() const { return data / "densitra"; }
    fs::path store_file() const { return store_dir() / "app.json"; }
};

// A store that remembers `workspace` as the open experiment's, as a run before this one left it.
void remember_workspace(const RunFolders& folders, const std::string& name,
                        const fs::path& workspace) {
    const nlohmann::json state = {{"current_experiment_metadata",
                                   {{"uuid", "0d5f1a2e-3b4c-4d5e-8f90-123456789abc"},
                                    {"name", name},
                                    {"description", ""},
                                    {"workspace", workspace.string()}}}};
    fs::create_directories(folders.store_dir());
    std::ofstream(folders.store_file()) << nlohmann::json{{"app", state.dump()}}.dump();
}

TEST(DensitraProgramTest, ReopensTheStoredWorkspaceAndClosesCleanlyOnTheWindowManagersRequest) {
    const auto xvfb = find_in_path("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
    RunFolders folders;
    VirtualDisplay virtual_display(*xvfb, folders.root.path());
    ASSERT_FALSE(virtual_display.name().empty()) << "Xvfb did not start";

    // A workspace of two small images and no experiment file yet.
    const fs::path workspace = folders.root.path() / "workspace";
    fs::create_directories(workspace);
    ASSERT_TRUE(write_png(workspace / "blot_a.png", 60, 40, blot_pixels(60, 40, 3)));
    ASSERT_TRUE(write_png(workspace / "blot_b.png", 60, 40, blot_pixels(60, 40, 2)));

    // The store of an earlier run this year: its workspace is reopened, its counters go on, and
    // a key the program does not know is kept.
    const int year = current_utc_year();
    const nlohmann::json earlier_state = {
        {"current_experiment_metadata",
         {{"uuid", "0d5f1a2e-3b4c-4d5e-8f90-123456789abc"},
          {"name", "Earlier"},
          {"description", ""},
          {"workspace", workspace.string()}}},
        {"stats",
         {{"last_start_year", year},
          {"runtime_hrs", 2.0},
          {"new_experiment_count", 7},
          {"new_image_count", 30},
          {"opened_experiment_count", 4},
          {"opened_image_count", 12}}},
        {"settings", {{"features", {{"AiBandDetection", true}}}}},
    };
    fs::create_directories(folders.store_dir());
    std::ofstream(folders.store_file())
        << nlohmann::json{{"app", earlier_state.dump()}, {"earlier", "kept"}}.dump();

    std::vector<std::string> env = folders.env();
    env.push_back("DISPLAY=" + virtual_display.name());
    const fs::path out = folders.root.path() / "out.txt";
    const fs::path err = folders.root.path() / "err.txt";
    // Mesa's driver is unloaded at exit, so in a sanitizer build its own allocations would show
    // as leaks of an unknown module; leaks of the program's code are the unit tests' concern.
    const pid_t pid = spawn({kProgram.string(), "--ignored-argument"},
                            environment(env, /*check_leaks=*/false), out, err);
    ASSERT_GT(pid, 0);

    Display* display = XOpenDisplay(virtual_display.name().c_str());
    ASSERT_NE(display, nullptr);
    XSetErrorHandler(ignore_x_errors);
    const std::optional<Window> window = wait_for_window(display, pid);
    ASSERT_TRUE(window.has_value()) << "no window titled Densitra; stderr: " << read_file(err);

    // The reopened experiment is saved at the end of the first frame.
    std::optional<fs::path> experiment_file;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < deadline && still_running(pid) && !experiment_file;
         std::this_thread::sleep_for(50ms)) {
        experiment_file = find_experiment_file(workspace);
    }
    EXPECT_TRUE(experiment_file.has_value()) << "no experiment file in the workspace";
    // Past the toolkit's settling frames and the first repaint the application asks for.
    std::this_thread::sleep_for(1500ms);
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < deadline && centre_pixel(display, *window) == 0;
         std::this_thread::sleep_for(50ms)) {
    }
    EXPECT_NE(centre_pixel(display, *window), 0u) << "the window stayed black";
    fs::create_directories(kArtifacts);
    EXPECT_TRUE(write_screenshot(display, kArtifacts / "densitra_window.png"));
    ASSERT_TRUE(still_running(pid)) << "stderr: " << read_file(err);

    request_close(display, *window);
    const std::optional<int> status = wait_for_exit(pid, 30s);
    XCloseDisplay(display);
    ASSERT_TRUE(status.has_value()) << "the program did not end after the close request";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status << "; stderr: " << read_file(err);
    EXPECT_EQ(WEXITSTATUS(*status), 0) << "stderr: " << read_file(err);

    const auto log = lines_of(read_file(folders.temp / "densitra_rCURRENT.log"));
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], "INFO [app] Starting Densitra");
    EXPECT_EQ(log[1], "INFO [app] Version: 0.5.0");
    EXPECT_EQ(log[2], banner_line_3(folders.temp));

    // The store was written at exit, privately.
    struct stat info {};
    ASSERT_EQ(::stat(folders.store_dir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(folders.store_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const auto stored = nlohmann::json::parse(read_file(folders.store_file()), nullptr, false);
    ASSERT_TRUE(stored.is_object()) << read_file(folders.store_file());
    EXPECT_EQ(stored.value("earlier", ""), "kept");
    ASSERT_TRUE(stored.contains("app") && stored["app"].is_string());
    const auto state = nlohmann::json::parse(stored["app"].get<std::string>(), nullptr, false);
    ASSERT_TRUE(state.is_object()) << stored["app"];
    // The workspace stays remembered; creating its experiment counted one experiment and two
    // images on top of the earlier counts.
    EXPECT_EQ(state["current_experiment_metadata"]["workspace"], workspace.string());
    if (current_utc_year() == year) {
        EXPECT_EQ(state["stats"]["new_experiment_count"], 8);
        EXPECT_EQ(state["stats"]["new_image_count"], 32);
        EXPECT_EQ(state["stats"]["opened_experiment_count"], 4);
        EXPECT_EQ(state["stats"]["opened_image_count"], 12);
        EXPECT_GE(state["stats"]["runtime_hrs"].get<double>(), 2.0);
    }
}

// SIGKILL at seeded moments of start-up, while the experiment file and the store may be being
// written: both must always parse (the previous or the new version, never a torn one).
TEST(DensitraProgramTest, KilledAtAnyMomentLeavesAStoreAndAnExperimentFileThatParse) {
    const auto xvfb = find_in_path("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
    RunFolders folders;
    VirtualDisplay virtual_display(*xvfb, folders.root.path());
    ASSERT_FALSE(virtual_display.name().empty()) << "Xvfb did not start";

    const fs::path workspace = folders.root.path() / "workspace";
    fs::create_directories(workspace);
    ASSERT_TRUE(write_png(workspace / "blot_a.png", 60, 40, blot_pixels(60, 40, 3)));
    remember_workspace(folders, "Killed", workspace);

    std::vector<std::string> env = folders.env();
    env.push_back("DISPLAY=" + virtual_display.name());
    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> delay_ms(0, 1500);
    constexpr int kKills = 6;
    for (int kill = 0; kill < kKills; ++kill) {
        const pid_t pid = spawn({kProgram.string()}, environment(env, /*check_leaks=*/false),
                                folders.root.path() / "out.txt", folders.root.path() / "err.txt");
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);

        const auto stored = nlohmann::json::parse(read_file(folders.store_file()), nullptr, false);
        ASSERT_TRUE(stored.is_object() && stored.contains("app")) << "after kill " << kill;
        EXPECT_TRUE(
            nlohmann::json::parse(stored["app"].get<std::string>(), nullptr, false).is_object());
        if (const auto experiment_file = find_experiment_file(workspace)) {
            const auto read =
                dnq_common::models::Experiment::deserialize(read_file(*experiment_file));
            ASSERT_TRUE(read.has_value()) << "after kill " << kill << ": " << read.error().message;
            EXPECT_EQ(read->data.images.size(), 1u);
        }
        // Only the store and its folder, and no experiment file other than the one.
        std::size_t experiment_files = 0;
        for (const auto& entry : fs::directory_iterator(workspace)) {
            if (entry.path().extension() == ".dnq") ++experiment_files;
        }
        EXPECT_LE(experiment_files, 1u);
    }
}

// One screen capture of a window: width x height pixels of 0xRRGGBB, row-major.
struct Capture {
    int width = 0;
    int height = 0;
    std::vector<unsigned long> pixels;

    unsigned long at(int x, int y) const {
        return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                      static_cast<std::size_t>(x)];
    }
};

Capture capture_window(Display* display, Window window) {
    XWindowAttributes attributes{};
    Capture capture;
    if (XGetWindowAttributes(display, window, &attributes) == 0) return capture;
    XImage* image =
        XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image == nullptr) return capture;
    capture.width = attributes.width;
    capture.height = attributes.height;
    capture.pixels.reserve(static_cast<std::size_t>(capture.width) * capture.height);
    for (int y = 0; y < capture.height; ++y) {
        for (int x = 0; x < capture.width; ++x)
            capture.pixels.push_back(XGetPixel(image, x, y) & 0xFFFFFF);
    }
    XDestroyImage(image);
    return capture;
}

int colour_distance(unsigned long a, unsigned long b) {
    int distance = 0;
    for (int shift : {0, 8, 16}) {
        distance +=
            std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF));
    }
    return distance;
}

// The most frequent colour of column x over rows [top, bottom).
unsigned long column_mode(const Capture& capture, int x, int top, int bottom) {
    std::map<unsigned long, int> counts;
    for (int y = top; y < bottom; ++y) ++counts[capture.at(x, y)];
    return std::max_element(counts.begin(), counts.end(),
                            [](const auto& a, const auto& b) { return a.second < b.second; })
        ->first;
}

// A workspace after the first detection on a 4000 x 3000 blot: eight lanes with ROIs and their
// intensities, a loading-control image, and the blot shown in the Data view.
void write_detected_workspace(const fs::path& workspace) {
    using namespace dnq_common::models;
    constexpr int kWidth = 4000;
    constexpr int kHeight = 3000;
    constexpr int kLanes = 8;
    ASSERT_TRUE(
        write_png(workspace / "blot.png", kWidth, kHeight, blot_pixels(kWidth, kHeight, kLanes)));
    ASSERT_TRUE(write_png(workspace / "control.png", kWidth, kHeight,
                          blot_pixels(kWidth, kHeight, kLanes)));
    AppStats stats;
    auto experiment = Experiment::load_or_create(workspace, stats);
    ASSERT_TRUE(experiment.has_value()) << dnq_common::utils::display(experiment.error());
    ASSERT_EQ(experiment->data.images.size(), 2u);
    // The lane pitch of `blot_pixels`: a band every second of 2 * 8 + 1 columns.
    const std::uint32_t pitch = kWidth / (2 * kLanes + 1);
    std::vector<dnq_common::models::Region> rois;
    for (std::uint32_t lane = 0; lane < kLanes; ++lane) {
        dnq_common::models::Region roi;
        roi.x = (2 * lane + 1) * pitch - 20;
        roi.y = kHeight / 3 - 20;
        roi.width = pitch + 40;
        roi.height = kHeight / 6 + 40;
        rois.push_back(roi);
    }
    std::size_t shown = 0;
    for (std::size_t i = 0; i < experiment->data.images.size(); ++i) {
        ImageData& image = experiment->data.images[i];
        if (image.name == "blot.png") shown = i;
        image.try_load_image();
        ASSERT_EQ(image.load_state, ImageLoadState::Loaded) << image.name;
        image.add_regions(rois);
        image.calc_intensities();
    }
    ImageData& image = experiment->data.images[shown];
    image.update_loading_control(&experiment->data.images[1 - shown]);
    image.calc_intensities();
    for (ImageData& each : experiment->data.images) {
        each.processor.reset();
        each.load_state = ImageLoadState::NotTried;
    }
    experiment->current_tab.category = TabCategory::Data;
    experiment->current_tab.ind = shown;
    const auto text = experiment->serialize();
    ASSERT_TRUE(text.has_value());
    std::ofstream(workspace / "experiment.dnq") << *text;
}

// The tool panel at its default width after a detection, as the user sees it: nothing of its
// rows is drawn past the right edge of its content area. Only rows that span the whole panel
// (lane headers, separators) reach the strip between that edge and the panel's clipping edge,
// and they reach its left margin as well, where no control is drawn.
TEST(DensitraProgramTest, ToolPanelAtItsDefaultWidthShowsEveryControlInside) {
    const auto xvfb = find_in_path("Xvfb");
    if (!xvfb) GTEST_SKIP() << "Xvfb is not installed";
    RunFolders folders;
    VirtualDisplay virtual_display(*xvfb, folders.root.path(), "1600x1000x24");
    ASSERT_FALSE(virtual_display.name().empty()) << "Xvfb did not start";

    const fs::path workspace = folders.root.path() / "workspace";
    fs::create_directories(workspace);
    write_detected_workspace(workspace);
    if (HasFatalFailure()) return;
    remember_workspace(folders, "Detected", workspace);

    std::vector<std::string> env = folders.env();
    env.push_back("DISPLAY=" + virtual_display.name());
    const fs::path err = folders.root.path() / "err.txt";
    const pid_t pid = spawn({kProgram.string()}, environment(env, /*check_leaks=*/false),
                            folders.root.path() / "out.txt", err);
    ASSERT_GT(pid, 0);
    Display* display = XOpenDisplay(virtual_display.name().c_str());
    ASSERT_NE(display, nullptr);
    XSetErrorHandler(ignore_x_errors);
    const std::optional<Window> window = wait_for_window(display, pid);
    ASSERT_TRUE(window.has_value()) << "no window titled Densitra; stderr: " << read_file(err);
    // The image decoded and drawn, and the toast of the reopening (3 s) gone.
    std::this_thread::sleep_for(5s);
    // The window asks the window manager for the smallest size at which the interface works.
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_NE(XGetWMNormalHints(display, *window, &hints, &supplied), 0);
    EXPECT_NE(hints.flags & PMinSize, 0);
    EXPECT_EQ(hints.min_width, 640);
    EXPECT_EQ(hints.min_height, 480);
    // The panel's geometry in the toolkit's default style: 150 points at the window's right
    // edge, its vertical scrollbar (14 points) inside that, 8 points of padding before its
    // content and its clipping edge 4 points inside its scrollbar. Rows between the menu bar
    // and the status bar.
    constexpr int kTop = 40;
    struct Scan {
        int drawn_rows = 0;
        std::string cut_rows;
        std::string missing_border;
    };
    const auto scan = [](const Capture& capture) {
        Scan result;
        const int panel_left = capture.width - 150;
        const int scrollbar_left = capture.width - 14;
        const int content_right = scrollbar_left - 8;
        const int clip_right = scrollbar_left - 4;
        const int left_margin = panel_left + 6;
        const int bottom = capture.height - 40;
        // The panel is there: its border is a line down its left edge.
        const unsigned long border = capture.at(panel_left, capture.height / 2);
        for (int y = kTop; y < bottom && result.missing_border.empty(); ++y) {
            if (capture.at(panel_left, y) != border) result.missing_border = std::to_string(y);
        }
        const unsigned long background = column_mode(capture, content_right + 1, kTop, bottom);
        const unsigned long margin_background = column_mode(capture, left_margin, kTop, bottom);
        for (int y = kTop; y < bottom; ++y) {
            bool in_strip = false;
            for (int x = content_right; x < clip_right; ++x) {
                in_strip = in_strip || colour_distance(capture.at(x, y), background) > 24;
            }
            const bool spans_panel =
                colour_distance(capture.at(left_margin, y), margin_background) > 24;
            if (in_strip) ++result.drawn_rows;
            if (in_strip && !spans_panel) result.cut_rows += " " + std::to_string(y);
        }
        return result;
    };
    // On a loaded machine (sanitizers, parallel tests) decoding and the first detection's
    // frames can take longer than the wait above: look again until the lanes are drawn and the
    // picture holds still for a quarter of a second, so that a window being repainted is not
    // taken for the result. The program shows no frame laid out for content it no longer has
    // (the panel of a just-loaded image without its scrollbar), however slow the next frame.
    Capture capture = capture_window(display, *window);
    Capture previous;
    const auto give_up = std::chrono::steady_clock::now() + 40s;
    while (capture.width == 1280 && capture.height == 800 &&
           (scan(capture).drawn_rows <= 20 || capture.pixels != previous.pixels) &&
           std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(250ms);
        previous = std::move(capture);
        capture = capture_window(display, *window);
    }
    fs::create_directories(kArtifacts);
    EXPECT_TRUE(write_screenshot(display, kArtifacts / "tool_panel_default_width.png"));
    ASSERT_TRUE(still_running(pid)) << "stderr: " << read_file(err);
    request_close(display, *window);
    EXPECT_TRUE(wait_for_exit(pid, 30s).has_value());
    XCloseDisplay(display);
    ASSERT_EQ(capture.width, 1280);
    ASSERT_EQ(capture.height, 800);

    const Scan result = scan(capture);
    ASSERT_EQ(result.missing_border, "") << "no panel border at that row";
    EXPECT_EQ(result.cut_rows, "") << "rows where a control runs past the panel's content";
    // The lane headers and separators do reach the strip: the scan looked where it should.
    EXPECT_GT(result.drawn_rows, 20);
}

TEST(DensitraProgramTest, WithoutADisplayExitsWithStatus1AndTheError) {
    RunFolders folders;
    const fs::path out = folders.root.path() / "out.txt";
    const fs::path err = folders.root.path() / "err.txt";
    const pid_t pid = spawn({kProgram.string()}, environment(folders.env()), out, err);
    ASSERT_GT(pid, 0);
    const std::optional<int> status = wait_for_exit(pid, 30s);
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    const std::string errors = read_file(err);
    EXPECT_TRUE(errors.starts_with("Error: ")) << errors;
    EXPECT_TRUE(errors.ends_with("\n")) << errors;
    EXPECT_EQ(read_file(out), "");

    // The banner is written before the shell fails.
    const auto log = lines_of(read_file(folders.temp / "densitra_rCURRENT.log"));
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], "INFO [app] Starting Densitra");
    EXPECT_EQ(log[2], banner_line_3(folders.temp));
}

}  // namespace
