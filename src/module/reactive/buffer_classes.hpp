#pragma once

// The two buffer classes of the reactive callback protocol.
//
// ReactiveCommandBufferV2 (command_buffer_class.cpp), the write half: its payload is the core
// `reactive::CommandColumns`. A runner creates its object with binding::new_object and moves it through
// its lifecycle (activate, deactivate, discard, reset: reactive/command_buffer.hpp in core) while holding
// the object's exclusive borrow, e.g. through binding::ObjectRef<reactive::CommandColumns, Borrow::Exclusive>.
//
// ReactiveContextBufferV1 (context_buffer_class.cpp), the read half: its payload is the core
// `reactive::ContextProjection`. Only a runner creates one (binding::new_object with
// new_context_projection), projects a bar into it and invalidates it, holding the exclusive borrow
// meanwhile. Python cannot construct one.

#include "module/binding/classes.hpp"

namespace corvane::py::reactive {

extern const binding::ClassDef kReactiveCommandBufferV2;
extern const binding::ClassDef kReactiveContextBufferV1;

}  // namespace corvane::py::reactive
