// Umbrella header: the whole public interface of libtavrin.
#ifndef TAVRIN_TAVRIN_H
#define TAVRIN_TAVRIN_H

#include "tavrin/buffer/ext_buf_mgr.h"
#include "tavrin/buffer/ext_buf_mgr_allocator.h"
#include "tavrin/buffer/i_allocator.h"
#include "tavrin/buffer/i_holder.h"
#include "tavrin/common/app_instance.h"
#include "tavrin/common/apr_cond.h"
#include "tavrin/common/apr_object.h"
#include "tavrin/common/apr_pool.h"
#include "tavrin/common/apr_socket.h"
#include "tavrin/common/apr_thread.h"
#include "tavrin/common/export.h"
#include "tavrin/common/log.h"
#include "tavrin/common/mutex.h"
#include "tavrin/common/spin_lock.h"
#include "tavrin/common/sys.h"
#include "tavrin/common/tsd.h"
#include "tavrin/protocol/base_protocol.h"
#include "tavrin/protocol/stream_reader.h"
#include "tavrin/readers/frame_descriptor.h"
#include "tavrin/readers/frame_reader.h"
#include "tavrin/readers/playback_reader_orvik.h"
#include "tavrin/readers/refcnt_pointer.h"
#include "tavrin/state/zo_state_machine.h"
#include "tavrin/task/task.h"
#include "tavrin/task/task_mgr.h"
#include "tavrin/task/task_scheduler.h"

#endif
