// Uploads: STOR and APPE with their limits and checks, and the upload check
// of a partial file when an upload is aborted or the session ends.
#pragma once

// STOR (append false) and APPE (append true). 0 stored, 1 failed (the
// client has had its reply).
int store_command(const char *path, bool append);
// The upload check of an upload cut short by ABOR (between its 426 and 226).
void upload_aborted();
// Logout: accounts an upload that was still running.
void account_partial_upload();
