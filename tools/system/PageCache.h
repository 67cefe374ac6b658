// The system's cached pages of a file that is about to be replaced.
#pragma once

namespace vorlanix::tool {

// Lets the system drop the cached pages of the open file `descriptor` when none of them waits to be written
// out, so that the file written to replace it can take those pages instead of new ones. A file with pages
// that still have to reach the disk is left as it is: dropping them would first start writing out a file
// that is about to be replaced. Returns whether the pages were dropped; false also where the system cannot
// tell whether any is unwritten (a kernel before 6.5).
bool dropCleanPages(int descriptor) noexcept;

}  // namespace vorlanix::tool
