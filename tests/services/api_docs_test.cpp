/*
 * Builds small page trees in temporary directories and checks the two halves of the API docs
 * service against each other. list_api_docs walks a directory and returns an id, a title and a
 * size for each page, and read_api_doc turns such an id back into the page's text. Both keep to
 * regular Markdown files inside the directory. A refused read returns false and leaves the output
 * string as it was.
 */
#include "server/services/api_docs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/utils/lifetime/unique_fd.h"
#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo {
namespace {

using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;
using nimbo::utils::UniqueFd;

TEST(ApiDocs, ListsMarkdownPagesWithTitles) {
    ScopedTempDir dir;
    // The title is the first "# " heading, even below other text, and the trailing space and
    // carriage return are trimmed.
    write_file(dir / "guides" / "notes.md", "intro\n# Getting started \r\nmore\n");
    // Neither a second-level heading nor a "#" without a space gives a title, so this page falls
    // back to its id, "a.b". Only the last extension is cut from the name.
    write_file(dir / "a.b.md", "## only second level\n#nospace\n");
    write_file(dir / "B.md", "# Bee\n");
    // The extension is case-sensitive, so README.MD is no page, and neither is a file named just
    // ".md".
    write_file(dir / "README.MD", "# no\n");
    write_file(dir / ".md", "# no\n");
    write_file(dir / "other.txt", "# no\n");
    const auto docs = list_api_docs(dir.str());
    ASSERT_EQ(docs.size(), 3u);
    // Ids are sorted by byte value, so the capital "B" comes before "a.b", and subfolders are part
    // of the id.
    EXPECT_EQ(docs[0].id, "B");
    EXPECT_EQ(docs[0].title, "Bee");
    EXPECT_EQ(docs[1].id, "a.b");
    EXPECT_EQ(docs[1].title, "a.b");
    EXPECT_EQ(docs[2].id, "guides/notes");
    EXPECT_EQ(docs[2].title, "Getting started");
    EXPECT_EQ(docs[2].bytes, std::filesystem::file_size(dir / "guides" / "notes.md"));
}

// The list offers only what the reader serves: a link to a page outside the
// directory is left out.
TEST(ApiDocs, ListsNoPageTheReaderRefuses) {
    ScopedTempDir dir;
    write_file(dir / "docs" / "guides" / "notes.md", "# Notes\n");
    write_file(dir / "secret.md", "# Secret\n");
    std::filesystem::create_symlink(dir / "secret.md", dir / "docs" / "outside.md");
    const std::string docs = (dir / "docs").string();
    std::vector<std::string> ids;
    for (const ApiDoc& doc : list_api_docs(docs)) {
        ids.push_back(doc.id);
        std::string out;
        // Each listed id is passed to the reader, so a page that only the list accepts fails here.
        EXPECT_TRUE(read_api_doc(docs, doc.id, out)) << doc.id;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"guides/notes"}));
}

TEST(ApiDocs, MissingDirectoryListsNothing) {
    ScopedTempDir dir;
    EXPECT_TRUE(list_api_docs((dir / "none").string()).empty());
}

TEST(ApiDocs, ReadsOnlyPagesInsideTheDirectory) {
    ScopedTempDir dir;
    write_file(dir / "docs" / "guides" / "notes.md", "# Notes\nbody");
    // This page's id is ".md", which checks that an id equal to the suffix is not cut down to an
    // empty name.
    write_file(dir / "docs" / ".md.md", "dot");
    write_file(dir / "secret.md", "secret");
    const std::string docs = (dir / "docs").string();
    std::string out = "untouched";
    EXPECT_TRUE(read_api_doc(docs, "guides/notes", out));
    EXPECT_EQ(out, "# Notes\nbody");
    // An id may be given with or without its ".md" suffix.
    EXPECT_TRUE(read_api_doc(docs, "guides/notes.md", out));
    EXPECT_TRUE(read_api_doc(docs, ".md", out));
    EXPECT_EQ(out, "dot");
    // The reads above overwrote the string, so it is reset to show that none of the refusals below
    // writes to it.
    out = "untouched";
    // Besides empty, climbing, absolute and missing ids, the list has a folder without a page of
    // that name and two ids that are not valid UTF-8: a lone 0xff byte and an encoded surrogate,
    // U+D800.
    for (const char* id : {"", "../secret", "/etc/passwd", "missing", "guides", "guides/notes\xff", "\xed\xa0\x80"}) {
        EXPECT_FALSE(read_api_doc(docs, id, out)) << id;
    }
    EXPECT_EQ(out, "untouched");
}

// A page is a regular file, as the list has it: a pipe named like a page is
// not read (its writer here ends after a moment, so an answer read from it
// shows rather than hangs), nor is a folder.
TEST(ApiDocs, ReadsNoPageThatIsNoRegularFile) {
    ScopedTempDir dir;
    write_file(dir / "docs" / "page.md", "# Page\n");
    ASSERT_EQ(::mkfifo((dir / "docs" / "pipe.md").c_str(), 0600), 0);
    std::filesystem::create_directories(dir / "docs" / "folder.md");
    // On Linux, opening a pipe for both reading and writing succeeds without waiting for another
    // process, and the open end keeps the five bytes written below available to a reader.
    UniqueFd writer(::open((dir / "docs" / "pipe.md").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(writer);
    ASSERT_EQ(::write(writer.get(), "piped", 5), 5);
    std::thread closer([&writer] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        writer.reset();
    });
    const std::string docs = (dir / "docs").string();
    std::string out = "untouched";
    EXPECT_FALSE(read_api_doc(docs, "pipe", out));
    EXPECT_FALSE(read_api_doc(docs, "folder", out));
    EXPECT_EQ(out, "untouched");
    // The closer uses writer by reference, so it is joined before writer goes out of scope.
    closer.join();
    // An ordinary page beside the pipe and the folder is still served, so the refusals were not
    // about the directory.
    EXPECT_TRUE(read_api_doc(docs, "page", out));
}

}  // namespace
}  // namespace nimbo
