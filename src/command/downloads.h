// Downloads, their accounting and the closing status line joined to the
// command reader and the session's end.
#pragma once

// Fills the RETR command seam, the status-line hook and the logout
// accounting of an interrupted download.
void wire_downloads();
