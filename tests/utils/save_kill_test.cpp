// A process killed in the middle of saving must leave the experiment file whole: either the
// text of the save before or that of a later one, never a mix, and no second experiment file.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dnq_common/models/experiment.hpp"
#include "dnq_common/utils/experiment_saver.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using dnq_common::models::Experiment;
using dnq_common::models::ImageData;
using dnq_common::models::Lane;
using dnq_common::models::Region;
using dnq_test::read_file;
using dnq_test::TempFolder;

// Large enough (about half a megabyte of text) that a save spends real time writing.
Experiment large_experiment(const fs::path& state_file) {
    Experiment experiment;
    experiment.state_file = state_file;
    experiment.metadata.workspace = state_file.parent_path();
    for (int i = 0; i < 60; ++i) {
        ImageData image;
        image.name = "blot_" + std::to_string(i) + ".tif";
        image.rel_path = image.name;
        for (std::uint32_t lane = 0; lane < 24; ++lane) {
            Lane l;
            Region roi;
            roi.x = 10 + lane * 40;
            roi.y = 100;
            roi.width = 30;
            roi.height = 12;
            l.roi = roi;
            image.lanes.push_back(l);
        }
        experiment.data.images.push_back(std::move(image));
    }
    return experiment;
}

std::string generation_name(long generation) {
    return "generation " + std::to_string(generation);
}

// Saves generation after generation until killed, writing one byte to `done_fd` after each
// completed save; the time bound only guards against a parent that never kills.
[[noreturn]] void save_forever(Experiment experiment, long first_generation, int done_fd) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (long generation = first_generation; std::chrono::steady_clock::now() < give_up;
         ++generation) {
        experiment.metadata.name = generation_name(generation);
        const auto saved = dnq_common::utils::experiment_saver::save_experiment(
            experiment, dnq_common::utils::experiment_saver::write_file_atomically);
        if (saved && ::write(done_fd, "s", 1) != 1) break;
    }
    _exit(0);
}

// Waits up to 30 s for the child to report a completed save.
bool wait_for_a_save(int done_fd) {
    pollfd ready{done_fd, POLLIN, 0};
    if (::poll(&ready, 1, 30'000) != 1) return false;
    char byte = 0;
    return ::read(done_fd, &byte, 1) == 1;
}

TEST(SaveKillTest, AKilledSaveLeavesAWholeFileAndNoOtherExperimentFile) {
    const TempFolder scratch;
    const fs::path& folder = scratch.path();
    const fs::path target = folder / "8d1f6f0e-5a4b-4c43-9a55-0f2c3e7b1d22.dnq";

    Experiment experiment = large_experiment(target);
    experiment.metadata.name = generation_name(0);
    ASSERT_TRUE(dnq_common::utils::experiment_saver::save_experiment(
                    experiment, dnq_common::utils::experiment_saver::write_file_atomically)
                    .has_value());

    std::mt19937 random(20240917);
    std::uniform_int_distribution<int> delay_us(0, 40'000);
    long last_generation = 0;
    constexpr int kKills = 30;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        int done[2];
        ASSERT_EQ(::pipe(done), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(done[0]);
            save_forever(experiment, last_generation + 1, done[1]);
        }
        ::close(done[1]);

        // Every other kill first lets one save complete, so the file is sure to move on
        // however slow the machine; the random delay then lands anywhere in a later save.
        const bool waited = kill % 2 == 1 && wait_for_a_save(done[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        const pid_t reaped = ::waitpid(child, &status, 0);
        ::close(done[0]);
        ASSERT_EQ(reaped, child);
        ASSERT_TRUE(WIFSIGNALED(status));
        if (kill % 2 == 1) {
            ASSERT_TRUE(waited) << "the child completed no save in 30 s";
        }

        const std::string text = read_file(target);
        const auto read = Experiment::deserialize(text);
        ASSERT_TRUE(read.has_value()) << "the file does not parse after a kill";
        const std::string& name = read->metadata.name;
        ASSERT_TRUE(name.starts_with("generation ")) << name;
        const long generation = std::stol(name.substr(std::string("generation ").size()));
        // The previous file or a newer one, and exactly the text that generation serializes to.
        EXPECT_GE(generation, last_generation);
        Experiment expected = experiment;
        expected.metadata.name = name;
        EXPECT_EQ(text, expected.serialize().value());
        last_generation = generation;

        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().extension() == ".dnq") {
                EXPECT_EQ(entry.path(), target) << "a stray experiment file was left";
            }
        }
    }
    EXPECT_GE(last_generation, kKills / 2);
}

}  // namespace
