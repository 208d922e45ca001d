/*
 * Follows real descriptors through a move, a replacement, an explicit close and a release, asking
 * the kernel after the steps whether the number is still open.
 */
#include "server/utils/lifetime/unique_fd.h"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace nimbo::utils {
namespace {

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhateverWayItsOwnershipEnds) {
    int raw = -1;
    {
        UniqueFd owner(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        raw = owner.get();
        ASSERT_TRUE(is_open(raw));
        UniqueFd moved(std::move(owner));
        EXPECT_FALSE(owner);
        EXPECT_EQ(moved.get(), raw);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));

    UniqueFd replaced(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int first = replaced.get();
    // The new file is opened before reset runs, while the first is still open, so it gets another
    // number and the check below cannot mistake it for the first.
    replaced.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(is_open(first));
    EXPECT_EQ(replaced.close(), 0);
    EXPECT_FALSE(replaced);

    UniqueFd released(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int kept = released.release();
    EXPECT_TRUE(is_open(kept));
    ::close(kept);
}

}  // namespace
}  // namespace nimbo::utils
