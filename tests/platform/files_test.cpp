// The file primitives behind saving and reading: our temporary names and their clean-up,
// replacement through links, refusing read-only files, and reading regular files only.
#include "support/files.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "dnq_common/platform/atomic_file.hpp"
#include "dnq_common/platform/regular_file.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using dnq_common::platform::is_temporary_name;
using dnq_common::platform::read_regular_file;
using dnq_common::platform::remove_stale_temporaries;
using dnq_common::platform::write_file_atomically;
using dnq_common::utils::ErrorKind;
using dnq_test::names_in;
using dnq_test::read_file;
using dnq_test::TempFolder;
using dnq_test::write_file;
using ::testing::ElementsAre;

TEST(TemporaryNames, OnlyOurOwnPatternsMatch) {
    struct Case {
        const char* name;
        bool ours;
    };
    const Case cases[] = {
        {".densitra-Ab3dEf7hIj9k.tmp", true},
        {".densitra-000000000000.tmp", true},
        {".densitra-Ab3dEf7hIj9.tmp", false},    // 11 random characters
        {".densitra-Ab3dEf7hIj9kL.tmp", false},  // 13
        {".densitra-Ab3dEf7h-j9k.tmp", false},
        {"densitra-Ab3dEf7hIj9k.tmp", false},
        {".densitra-Ab3dEf7hIj9k.tmp.dnq", false},
        {".exp.dnq.tmp-x7Y2zQ", false},  // another program's temporary beside an experiment file
        {"notes.tmp", false},
        {".densitra.lock", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_temporary_name(c.name), c.ours) << c.name;
}

void set_age(const fs::path& path, std::chrono::seconds age) {
    const auto seconds =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // Both the access and the modification time are set to now minus the age, in whole seconds,
    // and AT_SYMLINK_NOFOLLOW makes a link take the age itself rather than passing it to its
    // target. A failed ASSERT here ends only this helper, not the calling test.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Of the six entries only the hour-old regular file with our name pattern may go. The new one is
// younger than the start, the other program's file and kept.tmp fail the name check, and the
// folder and the link are not regular files.
TEST(StaleTemporaries, OnlyOurOldRegularFilesGo) {
    TempFolder folder;
    const fs::path& dir = folder.path();
    // Files aged 3600s are older than this start, while the file written now is newer than it,
    // which is what separates an old save from a running one.
    const auto start = std::chrono::system_clock::now() - 60s;  // the instance began a minute ago
    write_file(dir / ".densitra-OLDOLDOLDOLD.tmp", "x");
    set_age(dir / ".densitra-OLDOLDOLDOLD.tmp", 3600s);
    write_file(dir / ".exp.dnq.tmp-aaaaaa", "another program's");
    set_age(dir / ".exp.dnq.tmp-aaaaaa", 3600s);
    write_file(dir / ".densitra-NEWNEWNEWNEW.tmp", "a save of a running instance");
    write_file(dir / "kept.tmp", "x");
    set_age(dir / "kept.tmp", 3600s);
    fs::create_directory(dir / ".densitra-FOLDERFOLDER.tmp");
    set_age(dir / ".densitra-FOLDERFOLDER.tmp", 3600s);
    write_file(dir / "linked", "the link's target stays");
    // The link's target is relative, so it resolves to "linked" inside the same folder.
    fs::create_symlink("linked", dir / ".densitra-LINKLINKLINK.tmp");
    set_age(dir / ".densitra-LINKLINKLINK.tmp", 3600s);

    // The count returned is the number of files removed, here exactly one.
    EXPECT_EQ(remove_stale_temporaries(dir, start), 1U);
    EXPECT_THAT(
        names_in(dir),
        ElementsAre(".densitra-FOLDERFOLDER.tmp", ".densitra-LINKLINKLINK.tmp",
                    ".densitra-NEWNEWNEWNEW.tmp", ".exp.dnq.tmp-aaaaaa", "kept.tmp", "linked"));
    // A folder that does not exist gives a count of zero rather than an error.
    EXPECT_EQ(remove_stale_temporaries(dir / "missing", start), 0U);
}

TEST(AtomicReplace, GoesThroughLinksAndRefusesWhatMustNotBeReplaced) {
    TempFolder folder;
    const fs::path& dir = folder.path();

    // A dangling link: the file it names is created, the link stays.
    fs::create_directory(dir / "target");
    fs::create_symlink("target/new.json", dir / "dangling.json");
    // The write goes through the link to target/new.json. The link at dangling.json is not
    // replaced by a regular file.
    ASSERT_TRUE(write_file_atomically(dir / "dangling.json", "created").has_value());
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.json"));
    EXPECT_EQ(read_file(dir / "target" / "new.json"), "created");

    // A loop of links fails without writing anything.
    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    const auto looped = write_file_atomically(dir / "loop-a", "never");
    ASSERT_FALSE(looped.has_value());
    // The failure carries the operating system's text and error number, and neither loop-a nor
    // loop-b is changed.
    EXPECT_EQ(looped.error().message, "Too many levels of symbolic links (os error 40)");

    // No write bit at all: refused even for the superuser, and the file stays as it was.
    write_file(dir / "frozen.dnq", "kept");
    // Mode 0444 clears every write bit for owner, group and others.
    ASSERT_EQ(::chmod((dir / "frozen.dnq").c_str(), 0444), 0);
    const auto frozen = write_file_atomically(dir / "frozen.dnq", "lost");
    ASSERT_FALSE(frozen.has_value());
    EXPECT_EQ(frozen.error().kind, ErrorKind::PermissionDenied);
    EXPECT_EQ(read_file(dir / "frozen.dnq"), "kept");

    // No temporary name such as .densitra-….tmp is left by the success or by either failure.
    EXPECT_THAT(names_in(dir),
                ElementsAre("dangling.json", "frozen.dnq", "loop-a", "loop-b", "target"))
        << "no temporary file is left";
}

TEST(RegularFileRead, ReadsUpToTheLimitAndRefusesTheRest) {
    TempFolder folder;
    const fs::path file = folder.path() / "f";
    write_file(file, "12345");
    // The limit is inclusive: five bytes read with a limit of 5, while the same file with a limit
    // of 4 is refused as InvalidData.
    EXPECT_EQ(read_regular_file(file, 5).value(), "12345");
    const auto over = read_regular_file(file, 4);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, ErrorKind::InvalidData);

    // A directory fails with the operating system's own message. /dev/null is refused by a
    // separate check, whose message has no error number.
    const auto folder_read = read_regular_file(folder.path(), 100);
    ASSERT_FALSE(folder_read.has_value());
    EXPECT_EQ(folder_read.error().message, "Is a directory (os error 21)");
    const auto device_read = read_regular_file("/dev/null", 100);
    ASSERT_FALSE(device_read.has_value());
    EXPECT_EQ(device_read.error().message, "not a regular file");
    // A missing path is reported as NotFound.
    EXPECT_EQ(read_regular_file(folder.path() / "missing", 100).error().kind, ErrorKind::NotFound);
}

}  // namespace
