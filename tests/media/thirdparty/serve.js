// A third-party RTSP server for the interop test: publishers ANNOUNCE/RECORD
// on the first port, players read on the second. Prints "ready" once both
// listen; ends by itself after two minutes.
const RtspServer = require('rtsp-streaming-server').default;

const [serverPort, clientPort, rtpPortStart] = process.argv.slice(2).map(Number);
const server = new RtspServer({ serverPort, clientPort, rtpPortStart, rtpPortCount: 200 });
server.start().then(() => console.log('ready')).catch((error) => {
  console.error(error);
  process.exit(1);
});
setTimeout(() => process.exit(0), 120000);
