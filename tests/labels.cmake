# Labels and time bounds of the discovered tests, read by CTest after the
# list of tests (the variable dtmfgen_tests_TESTS) is loaded. A test takes
# the label of its suite: its name up to the first dot, without the
# instance's prefix (Table/Names.GoToTheirBytesAndBack/3 is of Names).
# Every suite is named in one of the first two lists below: the build's
# configuration stops where a suite of the sources is in neither, or in
# both, or a name of theirs is no suite of the sources
# (tests/CMakeLists.txt), so that no suite falls into either by default.
#
#   arithmetic  computes in the test's own process on one thread: the
#               sine, the exact types, the phase, the kernels, the lengths,
#               the words and the plain renderings
#   threads     everything else: the crew in the test's own process, or
#               the program run (it starts its threads), stopped, raced,
#               starved or faulted; ThreadSanitizer runs these
#   slow        repeats a race or a loop many times for its chance: run
#               natively once, by the release suite, and left out of the
#               emulated and sanitized ones
#
# Every test has a TIMEOUT: 120 s, and 300 s for the slow ones. The slowest
# test took 15 s under qemu on two cores, and a slow one stops its repeats
# after a time budget of its own well inside its bound. A test that reaches
# its bound fails under its name.
set(arithmetic
  AiffFits BurstKernel Cgroups Digest Dvojton Envelope ExtendedBurst ExtendedCount ExtendedWide
  ExtendedWord Extremes KernelBox KernelExtremes KernelWords Keypad Loops Names PhaseAt Runs Samples
  Scaling Sine SineConstants SineDigest SineEdges SineExtremes SineExtremesDrawn SineFastPath
  SineHardCases SineSlowPath Spectrum Vlna VlnaNs Vytoc VytocNs Vzorky WriteAiff Worth)
set(threads
  AppendOnly Appended AsRoot Btrfs CallerSignals Calls ChangingName Cli CopyOnWrite FailedClose
  FailedWrite Failing Files FullDisk Hostile Interrupted KeepsNames MagicLink Multimon NamedTemporary
  OnBounds OnThreads Overlay Permissions Pieces QueuedBehindAStoppedRun Readers Refused Replace
  StackLimit StandardOutput Starved StickyGuard StopInFirstPass Threads Uncuttable UnderALimit Usage
  Windows Writers Zapis ZapisDevices)
# Those that set what the whole machine shares (the kernel's guards of
# sticky folders), run with no other test beside them.
set(alone StickyGuard)
# The slow ones, by the test's name.
set(slow
  "^Races/" "^AsRoot\\.InPlaceWritersTakeTurns" "^Replace\\.AFileMovedOntoTheNameMeanwhile"
  "^Replace\\.ConcurrentRuns" "^Starved\\.AStopSentToAWorkerThread" "^Starved\\.EveryAllocationFailedInTurn")

foreach(test IN LISTS dtmfgen_tests_TESTS)
  string(REGEX REPLACE "^([^./]+/)?([^./]+)[.].*" "\\2" suite "${test}")
  list(FIND arithmetic "${suite}" in_arithmetic)
  list(FIND threads "${suite}" in_threads)
  if(in_arithmetic GREATER -1)
    set(labels arithmetic)
  elseif(in_threads GREATER -1)
    set(labels threads)
  else()
    message(FATAL_ERROR "${test}: its suite, ${suite}, has no label (tests/labels.cmake)")
  endif()
  set(timeout 120)
  foreach(pattern IN LISTS slow)
    if(test MATCHES "${pattern}")
      list(APPEND labels slow)
      set(timeout 300)
    endif()
  endforeach()
  list(FIND alone "${suite}" is_alone)
  if(is_alone GREATER -1)
    set_tests_properties("${test}" PROPERTIES RUN_SERIAL TRUE)
  endif()
  set_tests_properties("${test}" PROPERTIES LABELS "${labels}" TIMEOUT ${timeout})
endforeach()
