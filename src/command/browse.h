// The commands that browse the site (data connections, listings, working
// directory) joined to the command reader.
#pragma once

// Fills the command, start-up and data-connection seams of this part.
void wire_browsing();
