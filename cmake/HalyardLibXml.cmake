# Compiles src/service/HALYARDLib.xml into halyard_service as the text behind
# halyard::bus::IntrospectionXml(), so that the document is the one source of the D-Bus contract.
set(HALYARD_LIB_XML ${CMAKE_SOURCE_DIR}/src/service/HALYARDLib.xml)
set(HALYARD_LIB_XML_CPP ${CMAKE_BINARY_DIR}/generated/service/HALYARDLibXml.cpp)
add_custom_command(
  OUTPUT ${HALYARD_LIB_XML_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${HALYARD_LIB_XML} -DOUT=${HALYARD_LIB_XML_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/EmbedText.cmake
  DEPENDS ${HALYARD_LIB_XML} ${CMAKE_SOURCE_DIR}/cmake/EmbedText.cmake
  COMMENT "Embedding HALYARDLib.xml")
target_sources(halyard_service PRIVATE ${HALYARD_LIB_XML_CPP})
