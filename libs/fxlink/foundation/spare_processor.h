// Whether a processor is spare for a thread that would spin: a thread that
// waits for another by spinning gains only while that other runs on a
// processor of its own. When every processor this process may use is busy
// (a sweep of runs at once, a loaded machine, a run pinned to one
// processor) the spinner takes the processor the other needs, and should
// yield it between looks instead.
#pragma once

namespace fxlink::spare {

// True while fewer threads are runnable on the machine than this process
// has processors, looked at once per couple of milliseconds by whichever
// caller comes first; always false for a process with one processor, always
// true where the count cannot be read. Callable without the GIL.
bool processor_spare();

}  // namespace fxlink::spare
