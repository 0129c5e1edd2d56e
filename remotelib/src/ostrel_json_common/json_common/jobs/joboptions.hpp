#pragma once

// Execution options sent with a job; an option that is not set travels as absent.
struct JobOptions {
    // Run at once instead of appending to the workstation's job queue.
    bool bypass_queue = false;
    // Keep no result data, so no job-result resource is created.
    bool discard_result_data = false;
};
