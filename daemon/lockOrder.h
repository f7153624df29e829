// The daemon's lock order: every lock of the process, outermost first. A
// thread that holds a lock of this list takes only locks further down it.
// The headers that declare the locks point here.
//
//   1. The RPC server's locks (rpc/server; their order among themselves is in
//      TConcurrentServer.h). None is held while a call runs: a connection's
//      leader mutex is handed on once the call's arguments are read, its reply
//      mutex is taken after the handler returned, and a new connection gets
//      its handler outside every server lock. The exception is a worker that
//      stops: it lets go of its connections under its leader mutex, and their
//      sessions are released with them (3 and below).
//   2. A handler's sequence mutex (APIv1Handler), which orders the calls of
//      the immediate sessions that share the handler.
//   3. A session's runner mutex (CommandRunner's RunnerMutex), recursive, so
//      that one operation of the session may call another. A thread that
//      holds one runner mutex never waits for another: a demotion raised
//      inside an adaptor call only tries the other sessions' mutexes and
//      leaves the busy ones to the demotion worker
//      (RoutingAdaptorWrapper::tellListeners). The one thread that does wait,
//      a session initiating a device reset, holds no adaptor and so is
//      nobody's listener: nobody waits for it in turn.
//      A demotion that reaches a session whose mutex the demoting thread
//      already holds (the adaptor demoted its device from inside one of the
//      session's own calls, or from inside a teardown the session is doing)
//      does not re-enter the session, which may be halfway through a route:
//      the session notes the device, and its outermost operation drops the
//      routes through it just before it lets go of the mutex, on the same
//      thread, before the interrupted call answers; a drop there that makes
//      another device demote notes that one too. So a demotion never waits
//      for the thread it runs on, and every route is taken down once.
//   4. The discovery lock (sysapi::SystemApiState::stateMutex), recursive.
//      Nothing below it but leaf locks is taken under it: snapshots are
//      rebuilt and adaptors loaded and called with it released.
//   5. The adaptor registry's mutex (AdaptorRegistry). The registry asks a new
//      wrapper for its version under it, the one adaptor call made under a
//      lock of the adaptor layer.
//   6. A wrapper's mutex (RoutingAdaptorWrapper), which guards its listeners
//      and reset count; listeners are told with it released.
//   7. Leaf locks, under which nothing calls out and no lock is taken but
//      the mutex inside an event being set (the handler pool sets its refill
//      event under its mutex): the reservation registry's mutex
//      (ReservationRegistry), the demotion worker's list mutex
//      (DemotionContext.h), the batching thread's state mutex
//      (NotificationBatchingThread), the notifier's mutex (SysapiNotifier),
//      the session socket's handler factory and handler pool
//      (APIv1CloneFactory, CommandRunnerPool), the COM reference-count lock
//      g_InterLockedIncDec (comRuntime.h), the tests' rebuild-hook mutex
//      (sysapi.cpp) and the mutex inside every zuorsa::Event.
//
// The threads that call up start with nothing held: the demotion worker and a
// wrapper telling its listeners take a runner mutex (3), the batching thread
// takes the discovery lock (4), and the handler pool's filler builds runners
// outside its mutex.
#pragma once
