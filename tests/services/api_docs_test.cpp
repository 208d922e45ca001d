#include "server/services/api_docs.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scoped_temp_dir.h"
#include "tests/support/test_files.h"

namespace nimbo {
namespace {

using nimbo::testing::ScopedTempDir;
using nimbo::testing::write_file;

TEST(ApiDocs, ListsMarkdownPagesWithTitles) {
    ScopedTempDir dir;
    write_file(dir / "guides" / "notes.md", "intro\n# Getting started \r\nmore\n");
    write_file(dir / "a.b.md", "## only second level\n#nospace\n");
    write_file(dir / "B.md", "# Bee\n");
    write_file(dir / "README.MD", "# no\n");
    write_file(dir / ".md", "# no\n");
    write_file(dir / "other.txt", "# no\n");
    const auto docs = list_api_docs(dir.str());
    ASSERT_EQ(docs.size(), 3u);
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
    write_file(dir / "docs" / ".md.md", "dot");
    write_file(dir / "secret.md", "secret");
    const std::string docs = (dir / "docs").string();
    std::string out = "untouched";
    EXPECT_TRUE(read_api_doc(docs, "guides/notes", out));
    EXPECT_EQ(out, "# Notes\nbody");
    EXPECT_TRUE(read_api_doc(docs, "guides/notes.md", out));
    EXPECT_TRUE(read_api_doc(docs, ".md", out));
    EXPECT_EQ(out, "dot");
    out = "untouched";
    for (const char* id : {"", "../secret", "/etc/passwd", "missing", "guides", "guides/notes\xff", "\xed\xa0\x80"}) {
        EXPECT_FALSE(read_api_doc(docs, id, out)) << id;
    }
    EXPECT_EQ(out, "untouched");
}

}  // namespace
}  // namespace nimbo
