// Dialog boxes (message boxes above all) that a plug-in opens on this thread are answered at
// once instead of waiting for a person: a console run has nobody to press OK. Each box's title
// and text are kept so the program can report them.
#pragma once

namespace box_catcher {

// Watches the calling thread from now on. False when the watch cannot be set up.
bool CatchOnThisThread();
void StopCatching();

// Boxes caught since the last call, as "Title: text" one per line ("" when none). The returned
// text stays valid until the next call.
const char* TakeCaught();

}  // namespace box_catcher
