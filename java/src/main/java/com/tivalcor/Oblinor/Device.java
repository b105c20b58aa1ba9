package com.tivalcor.Oblinor;

/** A device found on the network: an engine that advertises itself. */
public class Device {
    /** The remote engine instance's identifier. */
    public String uuid = "";
    /** "host:port" of its control server: the first argument of every {@link Controller} call. */
    public String address = "";
    public String version = "";
    public DeviceInformation info = new DeviceInformation();
    /** It is in secure mode: control it after pairing ({@link Controller#pairDevice}). */
    public boolean secure = false;
    /** Its certificate's fingerprint (secure devices only, otherwise empty). */
    public String fingerprint = "";

    /** The description a device gives of itself. */
    public static class DeviceInformation {
        public int abilityType = 1;
        /** Advertised as the service instance name. */
        public String name = "";
        public String os = "";
        public String cpu = "";
        public String describe = "";

        public DeviceInformation() {}

        public DeviceInformation(int abilityType, String name, String os, String cpu, String describe) {
            this.abilityType = abilityType;
            this.name = name;
            this.os = os;
            this.cpu = cpu;
            this.describe = describe;
        }

        @Override
        public String toString() {
            return "DeviceInformation{abilityType=" + abilityType + ", name=" + name + ", os=" + os + ", cpu=" + cpu
                    + ", describe=" + describe + "}";
        }
    }

    @Override
    public String toString() {
        return "Device{uuid=" + uuid + ", address=" + address + ", version=" + version + ", info=" + info + ", secure=" + secure
                + ", fingerprint=" + fingerprint + "}";
    }
}
