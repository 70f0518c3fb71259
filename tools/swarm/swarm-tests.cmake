# The swarm runs: engine drivers as separate processes around the tracker fixture and nginx (file
# and torrent server on 127.0.0.1:80), each run inside a network namespace of its own; skipped
# where none can be made. Their TIMEOUT is above the sum of the bounds of their steps.
if(TARGET kyvdrive)
  foreach(_mode swarm corrupt)
    add_test(NAME test_tools_swarm_${_mode}
             COMMAND bash ${CMAKE_SOURCE_DIR}/tools/netns-run.sh ${CMAKE_BINARY_DIR}
                     bash ${CMAKE_SOURCE_DIR}/tests/tools/swarm/swarm-netns.sh ${_mode})
    set_tests_properties(test_tools_swarm_${_mode} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 800)
  endforeach()
endif()

# The test torrent maker against the engine's torrent reader: files and torrents made first.
add_test(NAME fixture_swarm_torrents
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/tools/swarm/make-torrents.sh ${CMAKE_BINARY_DIR}/fixtures/torrents)
set_tests_properties(fixture_swarm_torrents PROPERTIES FIXTURES_SETUP swarm_torrents TIMEOUT 120)
if(TEST test_tools_swarm_TorrentMakerTest)
  set_tests_properties(test_tools_swarm_TorrentMakerTest PROPERTIES FIXTURES_REQUIRED swarm_torrents)
endif()
