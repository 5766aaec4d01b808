# The sources of proxy/, room by room. The program's build and the fuzzers'
# both read these lists.

# The vocabulary that every room shares, and the event loops.
set(debcache_core_sources duration.cpp error.cpp event_loops.cpp header.cpp hop_headers.cpp http_date.cpp
    log_writer.cpp output.cpp private_answer.cpp remote.cpp remote_list.cpp route.cpp stamped_queues.cpp url.cpp)
# The side that faces clients.
set(debcache_http_sources http/head_budget.cpp http/head_reader.cpp http/http_server.cpp http/idle_connections.cpp
    http/response_writer.cpp http/sniff.cpp http/socket_io.cpp http/status_text.cpp)
# The side that faces the remote, through libcurl.
set(debcache_upstream_sources
    upstream/client.cpp upstream/curl_global.cpp upstream/curl_reactor.cpp upstream/gzip_decoder.cpp
    upstream/handshake_limit.cpp upstream/idle_limit.cpp upstream/multi.cpp upstream/proxy_env.cpp
    upstream/response_head.cpp upstream/tls.cpp upstream/transfer.cpp upstream/upstream_headers.cpp)
# The store: keys, files, the writer, open files, the herd.
set(debcache_cache_sources cache/body_writer.cpp cache/cache_file.cpp cache/cache_index.cpp cache/cache_key.cpp
    cache/digest.cpp cache/foreign_entry.cpp cache/herd.cpp cache/eviction_order.cpp cache/index_copies.cpp
    cache/key_index.cpp cache/normal_keys.cpp cache/open_files.cpp cache/read_epochs.cpp cache/store_budget.cpp cache/wakeup.cpp)
# The checks of what is stored, and what the indexes that pass teach.
set(debcache_trust_sources trust/body_check.cpp trust/body_record.cpp trust/deb822.cpp trust/decompressor.cpp
    trust/index_learner.cpp trust/index_paths.cpp trust/index_reader.cpp trust/index_spool.cpp trust/known_files.cpp
    trust/known_files_store.cpp trust/line_splitter.cpp trust/record_backfill.cpp trust/refetch_plan.cpp
    trust/release_reader.cpp trust/spool_room.cpp trust/stored_check.cpp trust/superseded_files.cpp)
# What an operator sees: the metrics, their listener and the status page.
set(debcache_metrics_sources metrics/collector.cpp metrics/metrics.cpp metrics/metrics_server.cpp
    metrics/process_stats.cpp metrics/rule_metrics.cpp metrics/short_text.cpp metrics/status_page.cpp)
# The request's road.
set(debcache_road_sources fetch.cpp index_refetch.cpp proxy.cpp serve_connect.cpp serve_http.cpp tunnel.cpp)

foreach(room core http upstream cache trust metrics road)
  list(TRANSFORM debcache_${room}_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
endforeach()
set(debcache_proxy_sources ${debcache_core_sources} ${debcache_http_sources} ${debcache_upstream_sources}
    ${debcache_cache_sources} ${debcache_trust_sources} ${debcache_metrics_sources} ${debcache_road_sources})
