// The extension adapter host: one adapter child serves every extension.
//
//   adapter_events.hpp      what the adapter reports: capped logs and lossless
//                           subscribers with bounded queues
//   adapter_start.hpp       what the child is started with
//   adapter_client.hpp      one running child: requests and replies, its output
//   adapter_supervisor.hpp  the single adapter: started on first use, replaced
//                           when it has finished, stopped at shutdown
//
// Callers include this header.
#pragma once

#include "server/adapter/adapter_client.hpp"
#include "server/adapter/adapter_events.hpp"
#include "server/adapter/adapter_start.hpp"
#include "server/adapter/adapter_supervisor.hpp"
